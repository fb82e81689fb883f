// The panel as one JSON object a line, for fleet tools. Written by hand: the
// shape is fixed, and only strings need care (escapes, bytes that are not UTF-8).
#include <stdio.h>
#include <time.h>

#include <string>

#include "kel_status/panel.h"
#include "panel_facts.h"

namespace kel_status {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_length(const std::string &s, size_t i) {
    auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    unsigned char c1 = byte(i + 1);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0)) return 0;  // overlong, surrogate
    if ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90)) return 0;  // overlong, > U+10FFFF
    return n;
}

// A JSON string. A byte that is not part of UTF-8 text becomes \u0080..\u00ff.
std::string jstr(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c >= 0x80 ? utf8_length(s, i) : 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || n == 0) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out.append(s, i, n);
            i += n - 1;
        }
    }
    return out + "\"";
}

std::string jnum(const Value &v) {
    return v.ok() && v.number ? std::to_string(*v.number) : "null";
}

std::string jbool(const std::optional<bool> &b) {
    if (!b) return "null";
    return *b ? "true" : "false";
}

// Members in the order added.
class Obj {
  public:
    Obj &add(const char *key, const std::string &json) {
        body_ += (body_.empty() ? "\"" : ",\"") + std::string(key) + "\":" + json;
        return *this;
    }
    std::string str() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

std::string array(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + items[i];
    return out + "]";
}

std::string psu_json(const Panel &p, const Psu &psu) {
    bool model = psu.hwmon_read && psu.model.ok();
    long type = model ? psu_model_type(psu.model.text) : -1;
    std::string items = "null";
    if (psu.hwmon_read) {
        Obj o;
        for (int i = 0; i < kPsuItems; i++) o.add(kPsuItemNames[i], jnum(psu.items[i]));
        items = o.str();
    }
    return Obj()
        .add("psu", std::to_string(psu.number))
        .add("present", jbool(psu.present))
        .add("powered", jbool(psu.powered))
        .add("hwmon", psu.hwmon.empty() ? "null" : jstr(psu.hwmon))
        .add("model", model ? jstr(psu.model.text) : "null")
        .add("model_type", type >= 0 ? std::to_string(type) : "null")
        .add("model_ok", jbool(psu_model_ok(p, psu)))
        .add("items", items)
        .str();
}

std::string tray_json(const Panel &p, const Tray &t) {
    std::vector<std::string> fans;
    for (int f = 0; f < 2; f++) {
        const Fan &fan = t.fans[f];
        fans.push_back(Obj()
                           .add("fan", std::to_string(fan_number(t, f)))
                           .add("rpm", jnum(fan.rpm))
                           .add("duty", jnum(fan.duty))
                           .add("fault", jnum(fan.fault))
                           .str());
    }
    return Obj()
        .add("tray", std::to_string(t.number))
        .add("present", jbool(t.present))
        .add("type", jnum(t.type))
        .add("type_ok", jbool(tray_type_ok(p, t)))
        .add("led", jnum(t.led))
        .add("fans", array(fans))
        .str();
}

std::vector<std::string> ports_json(const Panel &p) {
    std::vector<std::string> out;
    for (const PortGroup &g : p.ports)
        for (int k = 0; k < 8; k++)
            out.push_back(Obj()
                              .add("port", std::to_string(g.first_port + k))
                              .add("present", jbool(port_bit_is(g.present, k, false)))
                              .add("in_reset", jbool(port_bit_is(g.rst, k, false)))
                              .add("selected", jbool(port_bit_is(g.modsel, k, false)))
                              .add("irq_masked", jbool(port_bit_is(g.irq_msk, k, false)))
                              .add("irq_pending", jbool(port_bit_is(g.irq_status, k, false)))
                              .str());
    return out;
}

std::string utc(time_t when) {
    struct tm tm;
    char buf[32];
    gmtime_r(&when, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

std::string render_json(const Panel &p, time_t when) {
    Obj o;
    o.add("schema", "1").add("tool", jstr("kel-board-status " KEL_VERSION));
    o.add("time", jstr(utc(when))).add("board", p.board ? "true" : "false");
    if (!p.board) return o.str() + "\n";
    const char *model = expected_psu_model(p.brd_type);
    std::optional<long> airflow = expected_airflow(p.brd_type);
    o.add("board_type", jnum(p.brd_type))
        .add("expected_psu_model", model ? jstr(model) : "null")
        .add("expected_fan_type", airflow ? std::to_string(*airflow) : "null")
        .add("power_led", jnum(p.power_led))
        .add("fan_led", jnum(p.fan_led));
    std::vector<std::string> psus, trays, bad;
    for (const Psu &psu : p.psus) psus.push_back(psu_json(p, psu));
    for (const Tray &t : p.trays) trays.push_back(tray_json(p, t));
    for (const Value *v : p.unreadable())
        bad.push_back(Obj().add("path", jstr(v->path)).add("error", jstr(v->error)).str());
    o.add("psus", array(psus)).add("trays", array(trays)).add("ports", array(ports_json(p)));
    return o.add("unreadable", array(bad)).str() + "\n";
}

}  // namespace kel_status
