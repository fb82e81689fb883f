// Renders the panel as plain text of at most 80 columns.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "kel_board_types.h"
#include "kel_status/panel.h"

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

// "?" both for a failed read and for one skipped because its directory is missing.
std::string num(const Value &v) {
    return v.ok() && v.number ? std::to_string(*v.number) : "?";
}

std::string yes_no(const std::optional<bool> &b) {
    if (!b) return "?";
    return *b ? "yes" : "no";
}

// The fan airflow type that a board type expects.
std::optional<long> expected_airflow(const Value &brd) {
    if (!brd.ok() || brd.get() < INT32_MIN || brd.get() > INT32_MAX) return std::nullopt;
    int type = kel_board_fan_type(static_cast<int32_t>(brd.get()));
    return type < 0 ? std::nullopt : std::optional<long>(type);
}

std::string led_text(const Value &v, const char *n0, const char *n1, const char *n2) {
    if (!v.ok()) return "?";
    const char *names[] = {n0, n1, n2};
    long n = v.get();
    std::string s = std::to_string(n);
    if (n >= 0 && n <= 2) s += std::string(" ") + names[n];
    return s;
}

void render_header(const Panel &p, std::string &out) {
    const Value &brd = p.brd_type;
    if (brd.ok() && brd.get() >= 0 && brd.get() < static_cast<long>(kPsuModels.size()))
        add(out, "Board type %ld: expects PSU %s and fan airflow type %ld\n", brd.get(),
            kPsuModels[brd.get()], *expected_airflow(brd));
    else
        add(out, "Board type %s\n", num(brd).c_str());
    add(out, "Power LED %-12s Fan panel LED %s\n",
        led_text(p.power_led, "off", "fault", "normal").c_str(),
        led_text(p.fan_led, "off", "failed", "normal").c_str());
}

std::string model_text(const Panel &p, const Psu &psu) {
    if (!psu.present.value_or(false) || !psu.powered.value_or(false)) return "-";
    if (!psu.hwmon_read) return "(no driver instance)";
    if (!psu.model.ok()) return "?";
    std::string s = psu.model.text;
    long type = -1;
    for (size_t i = 0; i < kPsuModels.size(); i++)
        if (s == kPsuModels[i]) type = static_cast<long>(i);
    if (type < 0)
        s += " (unknown)";
    else if (p.brd_type.ok() && type != p.brd_type.get())
        s += " (wrong type)";
    return s;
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

void render_psus(const Panel &p, std::string &out) {
    add(out, "\nPSU  present power model                    active items\n");
    for (const Psu &psu : p.psus) {
        std::string power = psu.present.value_or(true) ? yes_no(psu.powered) : "-";
        add(out, "PS%d  %-7s %-5s %-24s %s\n", psu.number, yes_no(psu.present).c_str(),
            power.c_str(), model_text(p, psu).c_str(), items_text(psu).c_str());
    }
}

void render_trays(const Panel &p, std::string &out) {
    std::optional<long> airflow = expected_airflow(p.brd_type);
    add(out, "\nTray present type    LED      fan  rpm  duty fault  fan  rpm  duty fault\n");
    for (const Tray &t : p.trays) {
        std::string type = num(t.type);
        if (t.type.ok() && airflow && t.type.get() != *airflow) type += " wrong";
        add(out, "%-4d %-7s %-7s %-8s", t.number, yes_no(t.present).c_str(), type.c_str(),
            led_text(t.led, "off", "good", "fault").c_str());
        for (int f = 0; f < 2; f++) {
            const Fan &fan = t.fans[f];
            add(out, " %3d %5s %5s %-5s", (t.number - 1) * 2 + f + 1, num(fan.rpm).c_str(),
                num(fan.duty).c_str(), num(fan.fault).c_str());
        }
        while (out.back() == ' ') out.pop_back();
        out += "\n";
    }
}

// Eight characters for a group: mark where the port's bit has the value `on`.
std::string port_row(const Value &v, bool on, char mark) {
    if (!v.ok()) return "????????";
    std::string s;
    for (int k = 0; k < 8; k++) s += (((v.get() >> k) & 1) != 0) == on ? mark : '.';
    return s;
}

void render_ports(const Panel &p, std::string &out) {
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
            add(out, " %s", port_row(g.*(r.attr), r.on, r.mark).c_str());
        out += "\n";
    }
    std::string ports;
    for (const PortGroup &g : p.ports)
        for (int k = 0; k < 8; k++)
            if (g.present.ok() && ((g.present.get() >> k) & 1) == 0)
                ports += (ports.empty() ? "" : ",") + std::to_string(g.first_port + k);
    add(out, "modules in ports: %s\n", ports.empty() ? "none" : ports.c_str());
}

}  // namespace

std::string render_panel(const Panel &panel) {
    std::string out;
    render_header(panel, out);
    render_psus(panel, out);
    render_trays(panel, out);
    render_ports(panel, out);
    std::vector<std::string> bad = unreadable_lines(panel);
    if (!bad.empty()) {
        out += "\nUnreadable:\n";
        for (const std::string &line : bad) out += "  " + line + "\n";
    }
    return out;
}

}  // namespace kel_status
