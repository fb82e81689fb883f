// The panel in the Prometheus text exposition format (version 0.0.4), as
// node_exporter's textfile collector reads it. A value that could not be read
// has no sample; kel_read_error names it. Every label value goes through
// label_value() (text_escape.h), so the file is valid UTF-8 whatever the board
// says, and one odd attribute cannot make the collector drop the file.
#include <stdio.h>

#include <string>

#include "kel_status/panel.h"
#include "panel_facts.h"
#include "prom_gauge.h"
#include "psu_readings.h"
#include "text_escape.h"
#include "xcvr_render.h"

namespace kel_status {

namespace {

void psu_metrics(const Panel &p, std::string &out) {
    Gauge present(out, "kel_psu_present", "1 when the PSU is in its slot.");
    for (const Psu &s : p.psus) present.add({{"psu", std::to_string(s.number)}}, s.present);
    Gauge powered(out, "kel_psu_powered", "1 when the PSU has input power.");
    for (const Psu &s : p.psus) powered.add({{"psu", std::to_string(s.number)}}, s.powered);
    Gauge driver(out, "kel_psu_driver", "1 when the PSU's hwmon driver instance exists.");
    for (const Psu &s : p.psus)
        if (s.present.has_value())
            driver.add({{"psu", std::to_string(s.number)}}, s.hwmon_read ? 1 : 0);
    Gauge info(out, "kel_psu_model_info", "The PSU's model (mfr_model), value 1.");
    for (const Psu &s : p.psus)
        if (s.hwmon_read && s.model.ok())
            info.add({{"psu", std::to_string(s.number)}, {"model", s.model.text}}, 1);
    Gauge ok(out, "kel_psu_model_ok", "1 when the PSU's model is the one the board type expects.");
    for (const Psu &s : p.psus) ok.add({{"psu", std::to_string(s.number)}}, psu_model_ok(p, s));
    Gauge item(out, "kel_psu_item", "PSU status item from its hwmon driver, 1 = active.");
    for (const Psu &s : p.psus)
        for (int i = 0; s.hwmon_read && i < kPsuItems; i++)
            item.add({{"psu", std::to_string(s.number)}, {"item", kPsuItemNames[i]}}, s.items[i]);
}

// Each reading under the metric of its meaning, in base units; the families in
// the order of psu_readings.h, each family's samples together.
void reading_metrics(const Panel &p, std::string &out) {
    std::vector<std::pair<const char *, const char *>> families;
    for (const Psu &s : p.psus)
        for (const Reading &r : s.readings) {
            Meaning m;
            if (!reading_meaning(r, m) || !m.metric) continue;
            bool seen = false;
            for (const auto &f : families) seen = seen || std::string(f.first) == m.metric;
            if (!seen) families.push_back({m.metric, m.help});
        }
    for (const auto &[name, help] : families) {
        Gauge g(out, name, help);
        for (const Psu &s : p.psus)
            for (const Reading &r : s.readings) {
                Meaning m;
                if (!reading_meaning(r, m) || !m.metric || std::string(m.metric) != name ||
                    !r.value.ok() || !r.value.number)
                    continue;
                std::string v = base_units(*r.value.number, m.decimals);
                if (m.quantity == Quantity::kTemperature)
                    g.add({{"psu", std::to_string(s.number)}, {"sensor", r.sensor}}, v);
                else
                    g.add({{"psu", std::to_string(s.number)}}, v);
            }
    }
}

// Seconds since the epoch to the hundredth, as /proc gives a start.
std::string seconds(double t) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f", t);
    return buf;
}

void daemon_metrics(const Panel &p, std::string &out) {
    Gauge up(out, "kel_daemon_up",
             "1 when the daemon runs: its pid file names a live process of its name that "
             "holds its instance lock.");
    for (const Daemon &d : p.daemons) up.add({{"daemon", d.name}}, d.up);
    Gauge start(out, "kel_daemon_start_timestamp_seconds",
                "When the running daemon's process started, seconds since the epoch.");
    for (const Daemon &d : p.daemons)
        if (d.up == true && d.start) start.add({{"daemon", d.name}}, seconds(*d.start));
    Gauge mtime(out, "kel_daemon_file_mtime_seconds",
                "When the daemon last replaced a file it publishes, seconds since the epoch.");
    for (const Daemon &d : p.daemons)
        for (const Published &f : d.files)
            if (f.mtime)
                mtime.add({{"daemon", d.name}, {"file", f.path}}, static_cast<long>(*f.mtime));
}

void event_metrics(const Panel &p, std::string &out) {
    const Events &e = p.events;
    if (!e.read) return;
    Gauge start(out, "kel_board_events_start_timestamp_seconds",
                "When the kel_irq_sysd that counted the board's events started, seconds since "
                "the epoch: a new value is a new count from 0.");
    start.add({}, e.start);
    Gauge irq(out, "kel_board_interrupts_total",
              "Arrivals of each board interrupt source since kel_irq_sysd started.", "counter");
    for (const EventCount &c : e.interrupts) irq.add({{"source", c.name}}, c.count);
    Gauge psu(out, "kel_psu_events_total",
              "Changes of each PSU since kel_irq_sysd started, by event.", "counter");
    for (const EventGroup &g : e.psus)
        for (const EventCount &c : g.events)
            psu.add({{"psu", std::to_string(g.number)}, {"event", c.name}}, c.count);
    Gauge tray(out, "kel_fan_tray_events_total",
               "Changes of each fan tray since kel_irq_sysd started, by event.", "counter");
    for (const EventGroup &g : e.trays)
        for (const EventCount &c : g.events)
            tray.add({{"tray", std::to_string(g.number)}, {"event", c.name}}, c.count);
}

void tray_metrics(const Panel &p, std::string &out) {
    Gauge present(out, "kel_fan_tray_present", "1 when the fan tray is in its slot.");
    for (const Tray &t : p.trays) present.add({{"tray", std::to_string(t.number)}}, t.present);
    Gauge type(out, "kel_fan_tray_type", "The fan tray's airflow type (fan_typeN).");
    for (const Tray &t : p.trays) type.add({{"tray", std::to_string(t.number)}}, t.type);
    Gauge ok(out, "kel_fan_tray_type_ok", "1 when the tray's airflow type suits the board type.");
    for (const Tray &t : p.trays) ok.add({{"tray", std::to_string(t.number)}}, tray_type_ok(p, t));
    Gauge led(out, "kel_fan_tray_led", "Fan tray LED: 0 off, 1 good, 2 fault.");
    for (const Tray &t : p.trays) led.add({{"tray", std::to_string(t.number)}}, t.led);
    struct {
        const char *name, *help;
        Value Fan::*value;
    } fans[] = {
        {"kel_fan_rpm", "Fan rotor speed in revolutions per minute.", &Fan::rpm},
        {"kel_fan_duty", "Fan drive (pwm), 0 to 255.", &Fan::duty},
        {"kel_fan_fault", "Fan fault as the controller reports it, 1 = fault.", &Fan::fault}};
    for (const auto &f : fans) {
        Gauge g(out, f.name, f.help);
        for (const Tray &t : p.trays)
            for (int k = 0; k < 2; k++)
                g.add(
                    {{"tray", std::to_string(t.number)}, {"fan", std::to_string(fan_number(t, k))}},
                    t.fans[k].*(f.value));
    }
}

void port_metrics(const Panel &p, std::string &out) {
    struct {
        const char *name, *help;
        Value PortGroup::*attr;
    } rows[] = {
        {"kel_port_present", "1 when a module is in the cage.", &PortGroup::present},
        {"kel_port_in_reset", "1 when the cage holds its module in reset.", &PortGroup::rst},
        {"kel_port_selected", "1 when the cage's module is selected.", &PortGroup::modsel},
        {"kel_port_irq_masked", "1 when the port's interrupt is masked.", &PortGroup::irq_msk},
        {"kel_port_irq_pending", "1 when the port's interrupt is pending.", &PortGroup::irq_status},
    };
    // Every one of these lines is active low.
    for (const auto &r : rows) {
        Gauge g(out, r.name, r.help);
        for (const PortGroup &grp : p.ports)
            for (int k = 0; k < 8; k++)
                g.add({{"port", std::to_string(grp.first_port + k)}},
                      port_bit_is(grp.*(r.attr), k, false));
    }
}

}  // namespace

std::string render_prometheus(const Panel &p) {
    std::string out;
    Gauge(out, "kel_board_present", "1 when the board's port CPLDs (1-0032, 1-0033) are there.")
        .add({}, p.board ? 1 : 0);
    if (!p.board) return out;
    Gauge(out, "kel_board_type", "The board type (CPLD brd_type).").add({}, p.brd_type);
    Gauge(out, "kel_power_led", "Power LED: 0 off, 1 fault, 2 normal.").add({}, p.power_led);
    Gauge(out, "kel_fan_led", "Fan panel LED: 0 off, 1 failed, 2 normal.").add({}, p.fan_led);
    psu_metrics(p, out);
    reading_metrics(p, out);
    tray_metrics(p, out);
    port_metrics(p, out);
    daemon_metrics(p, out);
    event_metrics(p, out);
    transceiver_metrics(p.transceivers, out);
    std::vector<const Value *> bad = p.unreadable();
    Gauge(out, "kel_read_errors", "Board attributes that could not be read in this pass.")
        .add({}, static_cast<long>(bad.size()));
    // The reason is one of a fixed few, with the errno's name when a read
    // failed: the words of the error, and any text the board gave, are in the
    // text panel and the JSON.
    Gauge error(out, "kel_read_error",
                "An attribute that could not be read, value 1: reason missing, unreadable "
                "(with its errno), not_a_number, out_of_range, no_instance or malformed.");
    for (const Value *v : bad) {
        if (v->reason == Reason::kUnreadable)
            error.add({{"path", v->path},
                       {"reason", reason_name(v->reason)},
                       {"errno", errno_name(v->err)}},
                      1);
        else
            error.add({{"path", v->path}, {"reason", reason_name(v->reason)}}, 1);
    }
    return out;
}

}  // namespace kel_status
