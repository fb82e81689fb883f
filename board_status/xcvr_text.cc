// The transceiver table of the text panel: a line per module with what it is
// and its temperature and supply, then per lane its Rx and Tx power (dBm and
// mW) and its Tx bias, and what the daemon flagged. Within 80 columns; the
// module's text by the rule of text_escape.h.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "text_escape.h"
#include "xcvr_facts.h"
#include "xcvr_render.h"

namespace kel_status {

namespace {

// Part of a width budget: 5 for the port, three text columns of 16 with a space after each, 7 and
// 6 for temperature and supply with a space between, then 2 spaces come to 72 columns, which
// leaves 8 for the age.
constexpr size_t kTextColumn = 16;  // vendor, part number, serial
constexpr size_t kLaneCell = 15;
const char kIndent[] = "     ";

// Text longer than 31 characters is cut, not overrun.
std::string fixed(double v, int decimals) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// Escape codes add bytes but take no columns, so callers pad or measure text before painting it.
struct Paint {
    bool colour;
    std::string operator()(const std::string &s, bool fault) const {
        return fault && colour ? "\033[1;31m" + s + "\033[0m" : s;
    }
};

// s padded (or cut with a '~') to width characters; s is printable() text,
// whose characters each take a column.
std::string column(const std::string &s, size_t width, bool right = false) {
    // Byte offset of each character, so that width counts characters and a cut never splits one.
    // Where utf8_length gives 0, the byte counts as one character and the loop still advances.
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size();) {
        starts.push_back(i);
        size_t n = utf8_length(s, i);
        i += n ? n : 1;
    }
    // The '~' takes the last column: 20 characters at width 16 become the first 15 and '~'. Width
    // must be at least 1.
    if (starts.size() > width) return s.substr(0, starts[width - 1]) + "~";
    std::string pad(width - starts.size(), ' ');
    return right ? pad + s : s + pad;
}

// Each unit starts at two of itself and rounds down: 119 is "119 s", 120 is "2 min", 7200 is "2
// h", 172800 is "2 d". A negative age, from a clock set back, shows as "0 s".
std::string age_text(double seconds) {
    long age = seconds > 0 ? static_cast<long>(floor(seconds)) : 0;
    if (age < 120) return std::to_string(age) + " s";
    if (age < 7200) return std::to_string(age / 60) + " min";
    if (age < 172800) return std::to_string(age / 3600) + " h";
    return std::to_string(age / 86400) + " d";
}

// Outside the module's own warning levels.
bool outside(double v, const std::optional<XcvrThresholds> &t, XcvrLevels XcvrThresholds::*q) {
    // A module without thresholds is never flagged. Entry 1 is the upper bound and entry 2 the
    // lower; a missing bound is skipped, and a value equal to a bound is still inside.
    if (!t) return false;
    const XcvrLevels &l = (*t).*q;
    return (l[1] && v > *l[1]) || (l[2] && v < *l[2]);
}

// Words after head, joined by ", " (joint ",") or " ", wrapped within 80 columns.
void add_wrapped(std::string &out, const std::string &head, const std::vector<std::string> &words,
                 const char *joint, const Paint &paint) {
    std::string line = head;
    for (size_t i = 0; i < words.size(); i++) {
        // The comma joins its word before the width test, so it is measured too and never starts a
        // line.
        std::string word = words[i] + (i + 1 < words.size() && *joint == ',' ? "," : "");
        // Sizes are bytes without escape codes. A 70-byte line takes a 9-byte word (80 in all) but
        // wraps before a 10-byte one. The second test keeps the head from standing alone when the
        // first word is too long.
        if (line.size() + 1 + word.size() > 80 && line.size() > head.size()) {
            out += paint(line, true) + "\n";
            line = std::string(kIndent) + " ";
        }
        line += " " + word;
    }
    out += paint(line, true) + "\n";
}

// Needs p.monitors set; module_lines checks it before the call.
void lane_lines(const XcvrPort &p, const Paint &paint, std::string &out) {
    const XcvrMonitors &m = *p.monitors;
    // Ties each reading to the threshold member it is judged by, so that one loop serves all three
    // rows.
    struct Row {
        const char *label;
        const std::array<double, kXcvrLanes> &v;
        XcvrLevels XcvrThresholds::*levels;
        bool power;
    };
    const Row rows[] = {{"Rx dBm (mW)", m.rx_power, &XcvrThresholds::rx_power, true},
                        {"Tx dBm (mW)", m.tx_power, &XcvrThresholds::tx_power, true},
                        {"Bias mA", m.tx_bias, &XcvrThresholds::tx_bias, false}};
    for (const Row &r : rows) {
        std::string line = kIndent + column(r.label, 11);
        for (int l = 0; l < kXcvrLanes; l++) {
            // No dBm value prints as "-inf". The readings are scaled by 1e3 for display only:
            // 0.0005 shows as "0.500" mW, while outside() compares the unscaled value.
            std::optional<double> d = dbm(r.v[l]);
            std::string cell =
                r.power ? (d ? fixed(*d, 2) : "-inf") + " (" + fixed(r.v[l] * 1e3, 3) + ")"
                        : fixed(r.v[l] * 1e3, 2);
            line += paint(column(cell, kLaneCell, true), outside(r.v[l], p.thresholds, r.levels));
        }
        out += line + "\n";
    }
}

void note_lines(const XcvrPort &p, const Paint &paint, std::string &out) {
    if (p.inventory && p.state != "set_up")
        out += kIndent + std::string(state_words(p.state)) + "\n";
    // One line at most: when both codes are wrong, only CC_BASE is named.
    if (p.inventory && (!p.inventory->cc_base_ok || !p.inventory->cc_ext_ok))
        out += paint(kIndent + std::string("inventory check code ") +
                         (p.inventory->cc_base_ok ? "CC_EXT" : "CC_BASE") + " wrong",
                     true) +
               "\n";
    // The sentence is built as separate words so that add_wrapped can break it at any space.
    if (p.stale) {
        std::vector<std::string> words = {std::to_string(p.read_errors), "read", "errors"};
        if (p.last_error) {
            words.back() += ", the last:";
            std::string what = p.last_error->what + " at byte " +
                               std::to_string(p.last_error->byte) + " (" +
                               printable(p.last_error->error, kPathTextMax) + ")";
            // After the last word sp is what.size(), so the next at lies past the end and stops
            // the loop.
            for (size_t at = 0, sp; at <= what.size(); at = sp + 1) {
                sp = what.find(' ', at);
                if (sp == std::string::npos) sp = what.size();
                words.push_back(what.substr(at, sp - at));
            }
        }
        add_wrapped(out, kIndent + std::string("stale:"), words, " ", paint);
    }
    if (!p.flags_raised.empty())
        add_wrapped(out, kIndent + std::string("raised:"), p.flags_raised, ",", paint);
}

void module_lines(const Transceivers &t, const XcvrPort &p, const Paint &paint, std::string &out) {
    char num[8];
    snprintf(num, sizeof(num), "%4d ", p.port);
    // Without an inventory the state stands in for the whole row, and no lane or note lines
    // follow. Only "not_ready" is left unpainted.
    if (!p.inventory) {
        out += std::string(num) +
               paint("(" + std::string(state_words(p.state)) + ")", p.state != "not_ready") + "\n";
        return;
    }
    const XcvrInventory &inv = *p.inventory;
    // A dash stays wherever there is no reading; temperature can be missing even when the other
    // monitors are present.
    std::string temp = "-", vcc = "-", age = "-";
    bool temp_bad = false, vcc_bad = false;
    if (p.monitors) {
        const XcvrMonitors &m = *p.monitors;
        if (m.temperature) temp = fixed(*m.temperature, 1);
        if (m.temperature)
            temp_bad = outside(*m.temperature, p.thresholds, &XcvrThresholds::temperature);
        vcc = fixed(m.supply, 2);
        vcc_bad = outside(m.supply, p.thresholds, &XcvrThresholds::supply);
        age = age_text(t.now - m.read_at);
    }
    // printable() runs before column(), so the width is that of the escaped text. Age comes last
    // because it is not padded.
    out += std::string(num) + column(printable(inv.vendor), kTextColumn) + " " +
           column(printable(inv.part_number), kTextColumn) + " " +
           column(printable(inv.serial), kTextColumn) + " " +
           paint(column(temp, 7, true), temp_bad) + " " + paint(column(vcc, 6, true), vcc_bad) +
           "  " + paint(age, p.stale) + "\n";
    if (p.monitors) lane_lines(p, paint, out);
    note_lines(p, paint, out);
}

}  // namespace

// Appends nothing when there is neither data nor a reason, one line when there is only a reason,
// and otherwise a freshness line followed by the table.
void render_transceivers(const Transceivers &t, bool colour, std::string &out) {
    Paint paint{colour};
    if (!t.read && t.why.empty()) return;  // not looked at
    out += "\n";
    if (!t.read) {
        // A daemon that does not run is said at the top of the panel already.
        bool fault = t.why != "kel_xcvr_servd not running";
        out += paint("No transceiver data: " + printable(t.why, kPathTextMax), fault) + "\n";
        return;
    }
    // A write time ahead of now counts as age 0.
    std::string age =
        std::to_string(static_cast<long>(floor(t.now > t.written_at ? t.now - t.written_at : 0)));
    if (t.current)
        out += "Transceivers: read by kel_xcvr_servd every " + std::to_string(t.interval) +
               " s, the file written " + age + " s ago\n";
    else
        out += paint("Transceiver data is " + age + " s old: " + printable(t.why, kPathTextMax),
                     true) +
               "\n" + paint("  the values below are the last read, not current", true) + "\n";
    // Pointers into t.ports, gathered first so that the header is printed only when some cage
    // holds a module.
    std::vector<const XcvrPort *> modules;
    for (const XcvrPort &p : t.ports)
        if (p.state != "empty") modules.push_back(&p);
    if (modules.empty()) {
        out += "no module in any cage\n";
        return;
    }
    char head[96];
    // These widths must match those in module_lines, or the headings drift off their columns.
    snprintf(head, sizeof(head), "%-4s %-16s %-16s %-16s %7s %6s  %s\n", "Port", "Vendor",
             "Part number", "Serial", "Temp C", "Vcc V", "Age");
    out += head;
    for (const XcvrPort *p : modules) module_lines(t, *p, paint, out);
}

}  // namespace kel_status
