// Renders the panel as plain text of at most 80 columns; on request with the
// faults in colour, for a terminal. What the board says (a model, the text of
// an attribute that is not a number) is shown by the rule of text_escape.h, so
// an EEPROM's control bytes never reach the terminal.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "kel_board_paths.h"
#include "kel_status/panel.h"
#include "panel_facts.h"
#include "psu_readings.h"
#include "text_escape.h"
#include "xcvr_render.h"

namespace kel_status {

namespace {

__attribute__((format(printf, 2, 3))) void add(std::string &out, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    out += buf;
}

// Pads before colouring, so that the columns line up with or without colour.
struct Paint {
    bool colour;
    // s padded to width (negative: aligned right), in colour when it is a fault.
    std::string cell(const std::string &s, int width, bool fault) const {
        size_t w = static_cast<size_t>(width < 0 ? -width : width);
        std::string pad(s.size() < w ? w - s.size() : 0, ' ');
        std::string body = fault && colour ? "\033[1;31m" + s + "\033[0m" : s;
        return width < 0 ? pad + body : body + pad;
    }
};

// "?" both for a failed read and for one skipped because its directory is missing.
std::string num(const Value &v) {
    return v.ok() && v.number ? std::to_string(*v.number) : "?";
}

std::string yes_no(const std::optional<bool> &b) {
    if (!b) return "?";
    return *b ? "yes" : "no";
}

std::string led_text(const Value &v, const char *n0, const char *n1, const char *n2) {
    if (!v.ok()) return "?";
    const char *names[] = {n0, n1, n2};
    long n = v.get();
    std::string s = std::to_string(n);
    if (n >= 0 && n <= 2) s += std::string(" ") + names[n];
    return s;
}

void render_header(const Panel &p, const Paint &c, std::string &out) {
    const Value &brd = p.brd_type;
    if (const char *model = expected_psu_model(brd))
        add(out, "Board type %ld: expects PSU %s and fan airflow type %ld\n", brd.get(), model,
            *expected_airflow(brd));
    else
        add(out, "Board type %s\n", c.cell(num(brd), 0, true).c_str());
    bool power_bad = !p.power_led.ok() || p.power_led.get() == 1;
    bool fan_bad = !p.fan_led.ok() || p.fan_led.get() == 1;
    add(out, "Power LED %s Fan panel LED %s\n",
        c.cell(led_text(p.power_led, "off", "fault", "normal"), 12, power_bad).c_str(),
        c.cell(led_text(p.fan_led, "off", "failed", "normal"), 0, fan_bad).c_str());
}

// The model column and whether it shows a fault.
std::pair<std::string, bool> model_text(const Panel &p, const Psu &psu) {
    if (!psu.present.value_or(false) || !psu.powered.value_or(false)) return {"-", false};
    if (!psu.hwmon_read) return {"(no driver instance)", false};
    if (!psu.model.ok()) return {"?", true};
    std::string s = printable(psu.model.text);
    if (psu_model_type(psu.model.text) < 0) return {s + " (unknown)", true};
    if (psu_model_ok(p, psu) == false) return {s + " (wrong type)", true};
    return {s, false};
}

std::string items_text(const Psu &psu) {
    if (!psu.hwmon_read) return "-";
    std::string s;
    for (int i = 0; i < kPsuItems; i++) {
        const Value &v = psu.items[i];
        if (v.ok() && v.get() == 0) continue;
        if (!s.empty()) s += ", ";
        s += kPsuItemNames[i];
        if (!v.ok()) s += "?";
    }
    return s.empty() ? "none" : s;
}

void render_psus(const Panel &p, const Paint &c, std::string &out) {
    add(out, "\nPSU  present power model                    active items\n");
    for (const Psu &psu : p.psus) {
        std::string power = psu.present.value_or(true) ? yes_no(psu.powered) : "-";
        auto [model, model_bad] = model_text(p, psu);
        std::string items = items_text(psu);
        add(out, "PS%d  %s %s %s %s\n", psu.number,
            c.cell(yes_no(psu.present), 7, psu.present != true).c_str(),
            c.cell(power, 5, power == "no" || power == "?").c_str(),
            c.cell(model, 24, model_bad).c_str(),
            c.cell(items, 0, items != "none" && items != "-").c_str());
    }
}

void render_fan(const Tray &t, int f, const Paint &c, std::string &out) {
    const Fan &fan = t.fans[f];
    add(out, " %3d %s %s %s", fan_number(t, f), c.cell(num(fan.rpm), -5, !fan.rpm.ok()).c_str(),
        c.cell(num(fan.duty), -5, !fan.duty.ok()).c_str(),
        c.cell(num(fan.fault), 5, num(fan.fault) != "0").c_str());
}

void render_trays(const Panel &p, const Paint &c, std::string &out) {
    add(out, "\nTray present type    LED      fan  rpm  duty fault  fan  rpm  duty fault\n");
    for (const Tray &t : p.trays) {
        std::string type = num(t.type);
        bool type_bad = !t.type.ok() || tray_type_ok(p, t) == false;
        if (tray_type_ok(p, t) == false) type += " wrong";
        bool led_bad = !t.led.ok() || t.led.get() == 2;
        add(out, "%-4d %s %s %s", t.number, c.cell(yes_no(t.present), 7, t.present != true).c_str(),
            c.cell(type, 7, type_bad).c_str(),
            c.cell(led_text(t.led, "off", "good", "fault"), 8, led_bad).c_str());
        for (int f = 0; f < 2; f++) render_fan(t, f, c, out);
        while (out.back() == ' ') out.pop_back();
        out += "\n";
    }
}

// Eight characters for a group: mark where the port's bit has the value `on`.
std::string port_row(const Value &v, bool on, char mark, const Paint &c) {
    if (!v.ok()) return c.cell("????????", 0, true);
    std::string s;
    for (int k = 0; k < 8; k++) s += *port_bit_is(v, k, on) ? mark : '.';
    return s;
}

void render_ports(const Panel &p, const Paint &c, std::string &out) {
    struct Row {
        const char *label;
        Value PortGroup::*attr;
        bool on;  // the bit value that the mark stands for
        char mark;
    };
    const Row rows[] = {{"present", &PortGroup::present, false, 'P'},
                        {"out of reset", &PortGroup::rst, true, 'R'},
                        {"selected", &PortGroup::modsel, false, 'S'},
                        {"irq let through", &PortGroup::irq_msk, true, 'I'},
                        {"irq pending", &PortGroup::irq_status, false, '!'}};
    add(out, "\nQSFP ports       1-8      9-16     17-24    25-32\n");
    for (const Row &r : rows) {
        add(out, "%-16s", r.label);
        for (const PortGroup &g : p.ports)
            add(out, " %s", port_row(g.*(r.attr), r.on, r.mark, c).c_str());
        out += "\n";
    }
    std::string ports;
    for (const PortGroup &g : p.ports)
        for (int k = 0; k < 8; k++)
            if (port_bit_is(g.present, k, false) == true)
                ports += (ports.empty() ? "" : ",") + std::to_string(g.first_port + k);
    add(out, "modules in ports: %s\n", ports.empty() ? "none" : ports.c_str());
}

// A daemon that does not run leaves part of the board to itself: said first,
// so that what follows is not taken for a board in hand.
void render_down(const Panel &p, const Paint &c, std::string &out) {
    bool any = false;
    for (const Daemon &d : p.daemons) {
        if (d.up == true) continue;
        const char *what = d.name == "kel_xcvr_servd"
                               ? "the QSFP modules below are not managed"
                               : "the PSUs, fans and LEDs below are not managed";
        std::string line = d.name + (d.up ? " is not running: " : " may not be running: ") + what;
        add(out, "%s\n  (%s)\n", c.cell(line, 0, true).c_str(),
            printable(d.why, kPathTextMax).c_str());
        any = true;
    }
    if (any) out += "\n";
}

// "230 V" from a reading, "? V" when it could not be read.
std::string reading_text(const Reading &r, const Meaning &m) {
    std::string v = r.value.ok() && r.value.number ? base_units(*r.value.number, m.decimals) : "?";
    return v + " " + m.unit;
}

std::string readings_line(const Psu &psu) {
    std::string in, output, temps, fan, other;
    for (const Reading &r : psu.readings) {
        Meaning m;
        if (!reading_meaning(r, m)) continue;
        std::string v = reading_text(r, m);
        bool io = m.quantity != Quantity::kTemperature && m.quantity != Quantity::kFan;
        if (io && m.role && std::string(m.role) == "input")
            in += " " + v;
        else if (io && m.role)
            output += " " + v;
        else if (m.quantity == Quantity::kTemperature)
            temps += " " + v.substr(0, v.size() - 2);
        else if (m.metric)
            fan += " " + v;
        else
            other += "  " +
                     (r.label.ok() && !r.label.path.empty() ? printable(r.label.text) : r.sensor) +
                     " " + v;
    }
    std::string s = "PS" + std::to_string(psu.number);
    if (!in.empty()) s += "  in" + in;
    if (!output.empty()) s += "  out" + output;
    if (!temps.empty()) s += "  temp" + temps + " C";
    if (!fan.empty()) s += "  fan" + fan;
    return s + other;
}

void render_readings(const Panel &p, std::string &out) {
    bool header = false;
    for (const Psu &psu : p.psus) {
        if (psu.readings.empty()) continue;
        if (!header) out += "\nPSU  readings\n";
        header = true;
        out += readings_line(psu) + "\n";
    }
}

std::string local_time(time_t when) {
    char buf[32];
    struct tm tm;
    strftime(buf, sizeof(buf), "%F %T", localtime_r(&when, &tm));
    return buf;
}

std::string age_text(time_t mtime, time_t now) {
    long age = now > mtime ? static_cast<long>(now - mtime) : 0;
    if (age < 120) return std::to_string(age) + " s old";
    if (age < 7200) return std::to_string(age / 60) + " min old";
    if (age < 172800) return std::to_string(age / 3600) + " h old";
    return std::to_string(age / 86400) + " d old";
}

void render_daemons(const Panel &p, const Paint &c, time_t now, std::string &out) {
    if (p.daemons.empty()) return;
    add(out, "\nDaemon          up  pid     since               published\n");
    for (const Daemon &d : p.daemons) {
        std::string up = d.up ? (*d.up ? "yes" : "no") : "?";
        std::string pid = d.up == true ? std::to_string(*d.pid) : "-";
        std::string since = d.start ? local_time(static_cast<time_t>(*d.start)) : "-";
        std::string files;
        for (const Published &f : d.files) {
            std::string name = f.path.substr(f.path.rfind('/') + 1);
            files += (files.empty() ? "" : ", ") + name + " " +
                     (f.mtime ? age_text(*f.mtime, now) : "none");
        }
        add(out, "%-15s %s %-7s %-19s %s\n", d.name.c_str(), c.cell(up, 3, up != "yes").c_str(),
            pid.c_str(), since.c_str(), files.c_str());
    }
}

// Items joined by ", " after a heading, wrapped within 80 columns.
void add_wrapped(std::string &out, const std::string &head, const std::vector<std::string> &items) {
    std::string line = head;
    for (size_t i = 0; i < items.size(); i++) {
        std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        if (line.size() + 1 + item.size() > 80 && line.size() > head.size()) {
            out += line + "\n";
            line = "   ";
        }
        line += " " + item;
    }
    out += line + "\n";
}

std::vector<std::string> counted(const std::vector<EventCount> &counts) {
    std::vector<std::string> out;
    for (const EventCount &c : counts)
        if (c.count > 0) out.push_back(printable(c.name) + " " + std::to_string(c.count));
    return out;
}

void render_events(const Panel &p, std::string &out) {
    const Events &e = p.events;
    if (!e.read) return;
    add(out, "\nEvents counted by kel_irq_sysd (pid %ld) since %s\n", e.pid,
        local_time(static_cast<time_t>(e.start)).c_str());
    std::vector<std::string> irqs = counted(e.interrupts);
    add_wrapped(out, "interrupts:", irqs.empty() ? std::vector<std::string>{"none"} : irqs);
    for (const EventGroup &g : e.psus)
        if (std::vector<std::string> ev = counted(g.events); !ev.empty())
            add_wrapped(out, "PS" + std::to_string(g.number) + ":", ev);
    for (const EventGroup &g : e.trays)
        if (std::vector<std::string> ev = counted(g.events); !ev.empty())
            add_wrapped(out, "tray " + std::to_string(g.number) + ":", ev);
}

}  // namespace

std::string render_panel(const Panel &panel, bool colour) {
    Paint c{colour};
    if (!panel.board)
        return c.cell("No kel board here: no CPLD at " KEL_CPLD2 " or 1-0033", 0, true) + "\n";
    std::string out;
    render_down(panel, c, out);
    render_header(panel, c, out);
    render_psus(panel, c, out);
    render_readings(panel, out);
    render_trays(panel, c, out);
    render_ports(panel, c, out);
    render_transceivers(panel.transceivers, colour, out);
    render_daemons(panel, c, time(nullptr), out);
    render_events(panel, out);
    std::vector<std::string> bad = unreadable_lines(panel);
    if (!bad.empty()) {
        out += "\nUnreadable:\n";
        for (const std::string &line : bad) out += "  " + c.cell(line, 0, true) + "\n";
    }
    return out;
}

}  // namespace kel_status
