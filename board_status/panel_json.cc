// The panel as one JSON object a line, for fleet tools, built with
// nlohmann::ordered_json so that the members come in the documented order.
#include <time.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kel_status/panel.h"
#include "panel_facts.h"
#include "psu_readings.h"
#include "text_escape.h"
#include "xcvr_render.h"

namespace kel_status {

namespace {

using Json = nlohmann::ordered_json;

Json jstr(const std::string &s) {
    return json_text(s);
}

Json jnum(const Value &v) {
    return v.ok() && v.number ? Json(*v.number) : Json();
}

Json jbool(const std::optional<bool> &b) {
    return b ? Json(*b) : Json();
}

// A flag attribute (a PSU item, a fan fault): true when it reads non-zero.
Json jflag(const Value &v) {
    return v.ok() && v.number ? Json(*v.number != 0) : Json();
}

const char *quantity_name(Quantity q) {
    switch (q) {
        case Quantity::kVoltage:
            return "voltage";
        case Quantity::kCurrent:
            return "current";
        case Quantity::kPower:
            return "power";
        case Quantity::kTemperature:
            return "temperature";
        case Quantity::kFan:
            return "fan";
    }
    return "";
}

// A reading in its base unit (a JSON number: 0.8, never 0.80000000000000004),
// and as the driver gave it.
Json reading_json(const Reading &r) {
    Meaning m;
    reading_meaning(r, m);
    std::string measures = quantity_name(m.quantity);
    if (m.role) measures = std::string(m.role) + "_" + measures;
    bool known = m.metric || m.role;
    Json value;
    if (r.value.ok() && r.value.number)
        value = Json::parse(base_units(*r.value.number, m.decimals));
    return {{"sensor", r.sensor},
            {"label", !r.label.path.empty() && r.label.ok() ? jstr(r.label.text) : Json()},
            {"measures", known ? Json(measures) : Json()},
            {"value", value},
            {"unit", m.unit},
            {"raw", jnum(r.value)}};
}

Json readings_json(const Psu &psu) {
    if (!psu.hwmon_read) return Json();
    Json out = Json::array();
    for (const Reading &r : psu.readings) out.push_back(reading_json(r));
    return out;
}

Json psu_json(const Panel &p, const Psu &psu) {
    bool model = psu.hwmon_read && psu.model.ok();
    long type = model ? psu_model_type(psu.model.text) : -1;
    Json items;
    if (psu.hwmon_read)
        for (int i = 0; i < kPsuItems; i++) items[kPsuItemNames[i]] = jflag(psu.items[i]);
    return {{"psu", psu.number},
            {"present", jbool(psu.present)},
            {"powered", jbool(psu.powered)},
            {"hwmon", psu.hwmon.empty() ? Json() : jstr(psu.hwmon)},
            {"model", model ? jstr(psu.model.text) : Json()},
            {"model_type", type >= 0 ? Json(type) : Json()},
            {"model_ok", jbool(psu_model_ok(p, psu))},
            {"items", items},
            {"readings", readings_json(psu)}};
}

Json tray_json(const Panel &p, const Tray &t) {
    Json fans = Json::array();
    for (int f = 0; f < 2; f++) {
        const Fan &fan = t.fans[f];
        fans.push_back({{"fan", fan_number(t, f)},
                        {"rpm", jnum(fan.rpm)},
                        {"duty", jnum(fan.duty)},
                        {"fault", jflag(fan.fault)}});
    }
    return {{"tray", t.number},     {"present", jbool(t.present)},
            {"type", jnum(t.type)}, {"type_ok", jbool(tray_type_ok(p, t))},
            {"led", jnum(t.led)},   {"fans", fans}};
}

Json ports_json(const Panel &p) {
    Json out = Json::array();
    for (const PortGroup &g : p.ports)
        for (int k = 0; k < 8; k++)
            out.push_back({{"port", g.first_port + k},
                           {"present", jbool(port_bit_is(g.present, k, false))},
                           {"in_reset", jbool(port_bit_is(g.rst, k, false))},
                           {"selected", jbool(port_bit_is(g.modsel, k, false))},
                           {"irq_masked", jbool(port_bit_is(g.irq_msk, k, false))},
                           {"irq_pending", jbool(port_bit_is(g.irq_status, k, false))}});
    return out;
}

std::string utc(time_t when) {
    return utc_text(when);
}

Json daemon_json(const Daemon &d, time_t now) {
    Json files = Json::array();
    for (const Published &f : d.files)
        files.push_back({{"path", jstr(f.path)},
                         {"mtime", f.mtime ? Json(utc(*f.mtime)) : Json()},
                         {"age_seconds", f.mtime ? Json(now - *f.mtime) : Json()}});
    bool up = d.up == true;
    return {{"daemon", d.name},
            {"up", jbool(d.up)},
            {"why", up ? Json() : jstr(d.why)},
            {"pid", up ? Json(*d.pid) : Json()},
            {"start", up && d.start ? Json(utc(static_cast<time_t>(*d.start))) : Json()},
            {"files", files}};
}

Json counts_json(const std::vector<EventCount> &counts, const char *key) {
    Json out = Json::array();
    for (const EventCount &c : counts)
        out.push_back({{key, jstr(c.name)},
                       {"count", c.count},
                       {"last", c.last ? Json(utc(static_cast<time_t>(*c.last))) : Json()}});
    return out;
}

Json groups_json(const std::vector<EventGroup> &groups, const char *key) {
    Json out = Json::array();
    for (const EventGroup &g : groups)
        out.push_back({{key, g.number}, {"events", counts_json(g.events, "event")}});
    return out;
}

Json events_json(const Events &e) {
    if (!e.read) return Json();
    return {{"pid", e.pid},
            {"start", utc(static_cast<time_t>(e.start))},
            {"interrupts", counts_json(e.interrupts, "source")},
            {"psus", groups_json(e.psus, "psu")},
            {"fan_trays", groups_json(e.trays, "tray")}};
}

void add_board(Json &o, const Panel &p, time_t when) {
    const char *model = expected_psu_model(p.brd_type);
    std::optional<long> airflow = expected_airflow(p.brd_type);
    o["board_type"] = jnum(p.brd_type);
    o["expected_psu_model"] = model ? Json(model) : Json();
    o["expected_fan_type"] = airflow ? Json(*airflow) : Json();
    o["power_led"] = jnum(p.power_led);
    o["fan_led"] = jnum(p.fan_led);
    Json psus = Json::array(), trays = Json::array(), bad = Json::array();
    for (const Psu &psu : p.psus) psus.push_back(psu_json(p, psu));
    for (const Tray &t : p.trays) trays.push_back(tray_json(p, t));
    for (const Value *v : p.unreadable()) {
        bool has_errno = v->reason == Reason::kMissing || v->reason == Reason::kUnreadable;
        bad.push_back({{"path", jstr(v->path)},
                       {"error", jstr(v->error)},
                       {"reason", reason_name(v->reason)},
                       {"errno", has_errno ? Json(errno_name(v->err)) : Json()}});
    }
    o["psus"] = std::move(psus);
    o["trays"] = std::move(trays);
    o["ports"] = ports_json(p);
    o["transceivers"] = transceivers_json(p.transceivers);
    Json daemons = Json::array();
    for (const Daemon &d : p.daemons) daemons.push_back(daemon_json(d, when));
    o["daemons"] = std::move(daemons);
    o["events"] = events_json(p.events);
    o["unreadable"] = std::move(bad);
}

}  // namespace

std::string render_json(const Panel &p, time_t when) {
    // 2: PSU items and fan faults are booleans (they were 0 and 1), and each
    // unreadable attribute has its reason and errno.
    Json o = {{"schema", 2},
              {"tool", "kel-board-status " KEL_VERSION},
              {"time", utc(when)},
              {"board", p.board}};
    if (p.board) add_board(o, p, when);
    // Compact, UTF-8 as it is. Every string went through jstr or is ours, so
    // none holds bytes that are not UTF-8; should one, replace gives U+FFFD
    // rather than the exception of nlohmann's default.
    return o.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace kel_status
