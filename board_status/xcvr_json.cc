// The "transceivers" member of --json: the modules in the cages as
// kel_xcvr_servd last read them, in base units, with dBm beside each power.
#include <math.h>
#include <time.h>

#include <string>

#include "text_escape.h"
#include "xcvr_facts.h"
#include "xcvr_render.h"

namespace kel_status {

namespace {

using Json = nlohmann::ordered_json;

// Module text as a JSON string, by the panel's rule for the board's text.
Json jtext(const std::string &s) {
    // unescape_module_text() has turned the module's escapes back into bytes that need not be
    // UTF-8. nlohmann's dump() throws on such a string by default, so module text has to go
    // through json_text() first.
    return json_text(s);
}

Json utc(double when) {
    // Rounds down to the second, 1736025000.9 to 1736025000; floor does so before the epoch too,
    // where the cast alone would round up.
    return utc_text(static_cast<time_t>(floor(when)));
}

Json opt(const std::optional<double> &v) {
    return v ? Json(*v) : Json();
}

// dBm to the hundredth, as a module's 0.1 uW steps warrant; null for a dark lane.
Json jdbm(double watts) {
    std::optional<double> d = dbm(watts);
    // 0.0005 W is -3.0103 dBm, which becomes -301 and then -3.01.
    return d ? Json(round(*d * 100) / 100) : Json();
}

Json inventory_json(const XcvrInventory &inv) {
    // nlohmann makes an object of a braced list whose items are all pairs led by a string, and
    // ordered_json keeps the order written here. "monitored" is the inventory's own flag, separate
    // from whether the port has monitor values.
    return {{"read_at", utc(inv.read_at)},
            {"identifier", identifier_name(inv.identifier)},
            {"vendor", jtext(inv.vendor)},
            {"vendor_oui", jtext(inv.vendor_oui)},
            {"part_number", jtext(inv.part_number)},
            {"revision", jtext(inv.revision)},
            {"serial", jtext(inv.serial)},
            {"date_code", jtext(inv.date_code)},
            {"wavelength_nm", opt(inv.wavelength_nm)},
            {"flat_memory", inv.flat_memory},
            {"monitored", inv.monitors},
            {"check_codes_ok", inv.cc_base_ok && inv.cc_ext_ok}};
}

Json levels_json(const XcvrLevels &l) {
    // Each level name is present in the result, null where the level is unset, so a reader need
    // not test for the key.
    Json out = Json::object();
    for (int i = 0; i < kXcvrLevels; i++) out[kXcvrLevelNames[i]] = opt(l[i]);
    return out;
}

Json thresholds_json(const XcvrThresholds &t) {
    return {{"read_at", utc(t.read_at)},
            {"temperature_celsius", levels_json(t.temperature)},
            {"supply_voltage_volts", levels_json(t.supply)},
            {"rx_power_watts", levels_json(t.rx_power)},
            {"tx_bias_amperes", levels_json(t.tx_bias)},
            {"tx_power_watts", levels_json(t.tx_power)}};
}

Json monitors_json(const XcvrMonitors &m, double now) {
    Json lanes = Json::array();
    for (int l = 0; l < kXcvrLanes; l++)
        lanes.push_back({{"lane", l + 1},
                         {"rx_power_watts", m.rx_power[l]},
                         {"rx_power_dbm", jdbm(m.rx_power[l])},
                         {"tx_power_watts", m.tx_power[l]},
                         {"tx_power_dbm", jdbm(m.tx_power[l])},
                         {"tx_bias_amperes", m.tx_bias[l]}});
    // The age is whole seconds rounded down, 2.7 to 2, and 0 when the clock is behind read_at.
    return {{"read_at", utc(m.read_at)},
            {"age_seconds", static_cast<long>(floor(now > m.read_at ? now - m.read_at : 0))},
            {"temperature_celsius", opt(m.temperature)},
            {"supply_voltage_volts", m.supply},
            {"lanes", lanes}};
}

Json module_json(const XcvrPort &p, double now) {
    // Starts as an object so that a port without counts gives {} and not null; error below stays
    // null when there is no last error.
    Json counts = Json::object();
    for (const auto &[name, n] : p.flag_counts) counts[name] = n;
    Json error;
    if (p.last_error)
        error = {{"at", utc(p.last_error->at)},
                 {"what", p.last_error->what},
                 {"byte", p.last_error->byte},
                 {"error", jtext(p.last_error->error)}};
    // Monitor values are given even when stale is true, unlike in the metrics, so a reader has to
    // look at "stale" and "age_seconds" before using them.
    return {{"port", p.port},
            {"state", p.state},
            {"inventory", p.inventory ? inventory_json(*p.inventory) : Json()},
            {"thresholds", p.thresholds ? thresholds_json(*p.thresholds) : Json()},
            {"monitors", p.monitors ? monitors_json(*p.monitors, now) : Json()},
            {"flags_raised", p.flags_raised},
            {"flag_counts", counts},
            {"stale", p.stale},
            {"read_errors", p.read_errors},
            {"last_error", error}};
}

}  // namespace

Json transceivers_json(const Transceivers &t) {
    // Starts as an array so that no modules gives [] and not null. A not_ready port is listed too,
    // with null for the data it lacks.
    Json modules = Json::array();
    for (const XcvrPort &p : t.ports)
        if (p.state != "empty") modules.push_back(module_json(p, t.now));
    bool read = t.read;
    double age = t.now > t.written_at ? t.now - t.written_at : 0;
    // "read" and "current" differ: a well-formed file that is too old, or left by an earlier
    // daemon, is read but not current. Its modules are still listed, and "why" gives the reason.
    return {{"file", kXcvrFile},
            {"read", read},
            {"current", t.current},
            {"why", t.current ? Json() : jtext(t.why)},
            {"pid", read ? Json(t.pid) : Json()},
            {"start", read ? utc(t.started_at) : Json()},
            {"written", read ? utc(t.written_at) : Json()},
            {"age_seconds", read ? Json(static_cast<long>(floor(age))) : Json()},
            {"interval_seconds", read ? Json(t.interval) : Json()},
            {"modules", modules}};
}

}  // namespace kel_status
