// The transceiver metrics: what kel_xcvr_servd last read of each module, in
// base units (watts, not dBm: a dark lane is 0 W). Only current data is
// exported as values: while the daemon does not run, or its file is old or
// not its own, only kel_xcvr_data_current 0 and the times of the data are,
// so that no alert judges old values as if they were today's.
#include <charconv>
#include <string>

#include "prom_gauge.h"
#include "xcvr_facts.h"
#include "xcvr_render.h"

namespace kel_status {

namespace {

// The shortest text that reads back as v, plain where that is no longer:
// 0.0008, 3.3, 5.01187e-05, 1736025000, 1736025000.125.
std::string num(double v) {
    // 400 characters hold any finite double in fixed form: the largest has 309 digits before the
    // point, the smallest about 324 after it.
    char fixed[400], general[64];
    auto f = std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
    auto g = std::to_chars(general, general + sizeof(general), v, std::chars_format::general);
    // to_chars writes no terminating NUL, so the string is built from two pointers. 5.01187e-05
    // takes 12 characters in fixed form and 11 in general, so general wins; 1736025000 takes 10
    // against 12 and stays fixed, as a tie would.
    if (f.ec == std::errc() && f.ptr - fixed <= g.ptr - general) return std::string(fixed, f.ptr);
    return std::string(general, g.ptr);
}

std::string port_label(const XcvrPort &p) {
    return std::to_string(p.port);
}

bool live(const XcvrPort &p) {
    // Guards the dereferences of p.monitors in monitors(). Values kept from before a failed read
    // are withheld by it; inventory() and thresholds() do not ask it.
    return p.monitors && !p.stale;
}

void times(const Transceivers &t, std::string &out) {
    // Comes before the early returns here and in transceiver_metrics(), so it is given even when
    // no file could be read.
    Gauge(out, "kel_xcvr_data_current",
          "1 when kel_xcvr_servd runs and its transceiver file is its own and up to date; "
          "0 exports no transceiver values.")
        .add({}, t.current ? 1 : 0);
    // Without a file that was read there are no times of the daemon's to export.
    if (!t.read) return;
    Gauge(out, "kel_xcvr_servd_start_timestamp_seconds",
          "When the kel_xcvr_servd that wrote the transceiver file started, seconds since the "
          "epoch: a new value starts the counts from 0.")
        .add({}, num(t.started_at));
    Gauge(out, "kel_xcvr_file_written_timestamp_seconds",
          "When kel_xcvr_servd last wrote its transceiver file, seconds since the epoch.")
        .add({}, num(t.written_at));
    Gauge(out, "kel_xcvr_read_interval_seconds",
          "How often kel_xcvr_servd reads each module's monitors.")
        .add({}, t.interval);
    // A stale module has its sample here too, so that the age of its withheld values can be seen.
    Gauge ts(out, "kel_xcvr_data_timestamp_seconds",
             "When kel_xcvr_servd last read the module's monitors, seconds since the epoch.");
    for (const XcvrPort &p : t.ports)
        if (std::optional<double> at = data_time(p)) ts.add({{"port", port_label(p)}}, num(*at));
}

void inventory(const Transceivers &t, std::string &out) {
    // Must list the states that state_words() accepts: one accepted there but absent here would
    // leave its port with only 0 samples.
    static const char *const kStates[] = {"empty", "not_ready", "set_up", "setup_failed",
                                          "left_masked"};
    Gauge state(out, "kel_xcvr_state",
                "1 for the port's state as kel_xcvr_servd sees it: empty, not_ready, set_up, "
                "setup_failed or left_masked.");
    // Each port gets a sample for each state: a set_up port has 1 for set_up and 0 for the other
    // four. When the state changes, the old state's series falls to 0 instead of ending.
    for (const XcvrPort &p : t.ports)
        for (const char *s : kStates)
            state.add({{"port", port_label(p)}, {"state", s}}, p.state == s ? 1 : 0);
    Gauge info(out, "kel_xcvr_info", "The module in the cage as its memory names it, value 1.");
    for (const XcvrPort &p : t.ports)
        if (const std::optional<XcvrInventory> &i = p.inventory)
            info.add({{"port", port_label(p)},
                      {"identifier", identifier_name(i->identifier)},
                      {"vendor", i->vendor},
                      {"part_number", i->part_number},
                      {"revision", i->revision},
                      {"serial", i->serial}},
                     1);
    Gauge stale(out, "kel_xcvr_data_stale",
                "1 when kel_xcvr_servd's last read of the module failed: its values are not "
                "exported until a read succeeds.");
    // A port without an inventory has no sample at all, neither 0 nor 1.
    for (const XcvrPort &p : t.ports)
        if (p.inventory) stale.add({{"port", port_label(p)}}, p.stale ? 1 : 0);
    Gauge errors(out, "kel_xcvr_read_errors_total", "Failed reads of the module since its set-up.",
                 "counter");
    // Broader than the stale metric: a port that is not_ready or setup_failed is counted here even
    // if it has no inventory.
    for (const XcvrPort &p : t.ports)
        if (p.state != "empty") errors.add({{"port", port_label(p)}}, p.read_errors);
}

void monitors(const Transceivers &t, std::string &out) {
    Gauge temp(out, "kel_xcvr_temperature_celsius", "The module's temperature.");
    // The temperature can be unset in live monitors; the port then has no sample, as a 0 would
    // pass for a reading.
    for (const XcvrPort &p : t.ports)
        if (live(p) && p.monitors->temperature)
            temp.add({{"port", port_label(p)}}, num(*p.monitors->temperature));
    Gauge vcc(out, "kel_xcvr_supply_voltage_volts", "The module's supply voltage.");
    for (const XcvrPort &p : t.ports)
        if (live(p)) vcc.add({{"port", port_label(p)}}, num(p.monitors->supply));
    // The pointer to member selects the array, so one loop serves these metrics and another lane
    // metric is one more row.
    struct {
        const char *name, *help;
        std::array<double, kXcvrLanes> XcvrMonitors::*lanes;
    } per_lane[] = {
        {"kel_xcvr_rx_power_watts", "Optical power the lane receives (0 when dark).",
         &XcvrMonitors::rx_power},
        {"kel_xcvr_tx_power_watts", "Optical power the lane sends.", &XcvrMonitors::tx_power},
        {"kel_xcvr_tx_bias_amperes", "The lane's laser bias current.", &XcvrMonitors::tx_bias},
    };
    // The metric is the outer loop and the port the inner one because the exposition format wants
    // the samples of one metric together in one group.
    for (const auto &f : per_lane) {
        Gauge g(out, f.name, f.help);
        // With live(p) in the loop condition, a port without live monitors makes no turn and its
        // unset p.monitors is not dereferenced. Index 0 is labelled lane 1.
        for (const XcvrPort &p : t.ports)
            for (int l = 0; live(p) && l < kXcvrLanes; l++)
                g.add({{"port", port_label(p)}, {"lane", std::to_string(l + 1)}},
                      num(((*p.monitors).*(f.lanes))[l]));
    }
}

void thresholds(const Transceivers &t, std::string &out) {
    struct {
        const char *name, *help;
        XcvrLevels XcvrThresholds::*levels;
    } families[] = {
        {"kel_xcvr_temperature_threshold_celsius", "The module's own temperature thresholds.",
         &XcvrThresholds::temperature},
        {"kel_xcvr_supply_voltage_threshold_volts", "The module's own supply voltage thresholds.",
         &XcvrThresholds::supply},
        {"kel_xcvr_rx_power_threshold_watts", "The module's own Rx power thresholds, every lane.",
         &XcvrThresholds::rx_power},
        {"kel_xcvr_tx_power_threshold_watts", "The module's own Tx power thresholds, every lane.",
         &XcvrThresholds::tx_power},
        {"kel_xcvr_tx_bias_threshold_amperes", "The module's own Tx bias thresholds, every lane.",
         &XcvrThresholds::tx_bias},
    };
    for (const auto &f : families) {
        Gauge g(out, f.name, f.help);
        // Asks only whether there are thresholds, not live(), so they remain while the module is
        // stale. A level that is unset gives no sample.
        for (const XcvrPort &p : t.ports)
            for (int l = 0; p.thresholds && l < kXcvrLevels; l++)
                if (const std::optional<double> &v = ((*p.thresholds).*(f.levels))[l])
                    g.add({{"port", port_label(p)}, {"level", kXcvrLevelNames[l]}}, num(*v));
    }
}

// Every flag raised since the set-up: 1 when the last read found it raised.
void flags(const Transceivers &t, std::string &out) {
    // rx2_los becomes flag rx_los with lane 2, so one selector on the flag covers the lanes. A
    // module-wide flag gets no lane label.
    auto labels = [](const XcvrPort &p, const std::string &name) {
        auto [flag, lane] = flag_and_lane(name);
        Labels l = {{"port", port_label(p)}, {"flag", flag}};
        if (lane > 0) l.push_back({"lane", std::to_string(lane)});
        return l;
    };
    Gauge raised(out, "kel_xcvr_flag_raised",
                 "1 when the module raised the flag since the read before the last one (the "
                 "flags latch and clear when read).");
    // Goes through flag_counts, not flags_raised, so a flag that was raised earlier keeps its
    // series and shows 0 once it is no longer raised.
    for (const XcvrPort &p : t.ports)
        for (const auto &[name, count] : p.flag_counts) {
            bool now = false;
            for (const std::string &f : p.flags_raised) now = now || f == name;
            raised.add(labels(p, name), now ? "1" : "0");
        }
    Gauge total(out, "kel_xcvr_flag_raised_total",
                "Reads of the module that found the flag raised, since its set-up.", "counter");
    for (const XcvrPort &p : t.ports)
        for (const auto &[name, count] : p.flag_counts)
            total.add(labels(p, name), std::to_string(count));
}

}  // namespace

void transceiver_metrics(const Transceivers &t, std::string &out) {
    times(t, out);
    // A file can be read and still not be current; its times are out by now, and its values are
    // withheld here.
    if (!t.current) return;
    inventory(t, out);
    monitors(t, out);
    thresholds(t, out);
    flags(t, out);
}

}  // namespace kel_status
