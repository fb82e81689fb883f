#include "control.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "layout.h"

namespace vboard::control {

namespace {

using Args = std::vector<std::string>;

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int number(const std::string &s, int base = 0) {
    try {
        size_t used = 0;
        int v = std::stoi(s, &used, base);
        if (used == s.size()) return v;
    } catch (const std::exception &) {
    }
    throw Refused("not a number: " + s);
}

const std::string &arg(const Args &a, size_t i, const char *what) {
    if (i >= a.size()) throw Refused(std::string("missing ") + what);
    return a[i];
}

// A number of lo..hi; the refusal names the range, for people typing commands.
int in_range(const std::string &s, const char *what, int lo, int hi, int base = 0) {
    int v = lo - 1;
    try {
        v = number(s, base);
    } catch (const Refused &) {
    }
    if (v < lo || v > hi)
        throw Refused(std::string(what) + " must be " + std::to_string(lo) +
                      (hi == lo + 1 ? " or " : "..") + std::to_string(hi) + ", not " + s);
    return v;
}

// "a, b or c" of the words a command takes.
template <typename Words>
std::string one_of(const Words &words) {
    std::string out;
    size_t n = std::size(words), k = 0;
    for (const auto &w : words) out += (k++ == 0 ? "" : k == n ? " or " : ", ") + std::string(w);
    return out;
}

Refused unknown(const char *what, const std::string &word, const std::string &valid) {
    return Refused("unknown " + std::string(what) + " " + word + " (" + valid + ")");
}

int port_of(const Args &a) {
    return in_range(arg(a, 2, "PORT"), "port", 1, layout::kPorts);
}

bool on_off(const std::string &s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw Refused("expected on or off: " + s);
}

int errno_of(const std::string &s) {
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO},
                 {"ENXIO", ENXIO},
                 {"EINVAL", EINVAL},
                 {"ETIMEDOUT", ETIMEDOUT},
                 {"EREMOTEIO", EREMOTEIO},
                 {"EBUSY", EBUSY},
                 {"EACCES", EACCES},
                 {"ENOENT", ENOENT},
                 {"EAGAIN", EAGAIN},
                 {"ENODEV", ENODEV},
                 {"EPERM", EPERM}};
    for (const auto &n : names)
        if (s == n.name) return n.value;
    return number(s);
}

// C escapes in raw text: \n \t \0 \\ \xHH.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == '0')
            out += '\0';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string journal_line(const JournalEntry &e) {
    std::ostringstream o;
    switch (e.kind) {
        case JournalEntry::Kind::kWrite:
            o << "write " << e.path << " \"" << escape(e.bytes) << "\"";
            break;
        case JournalEntry::Kind::kScript:
            o << "script " << e.path << " " << e.bytes;
            break;
        case JournalEntry::Kind::kI2cRead:
        case JournalEntry::Kind::kI2cWrite: {
            char buf[96];
            snprintf(buf, sizeof buf, "i2c-%s %s addr 0x%02x reg %u value 0x%02x",
                     e.kind == JournalEntry::Kind::kI2cRead ? "read" : "write", e.path.c_str(),
                     e.addr, e.reg, e.value);
            o << buf;
            if (e.len > 0) o << " block " << e.len;
            break;
        }
    }
    if (e.kind != JournalEntry::Kind::kScript)
        o << " -> " << (e.result ? std::string(strerror(-e.result)) : std::string("ok"));
    return o.str() + "\n";
}

QsfpKind qsfp_kind(const std::string &k) {
    if (k == "optical") return QsfpKind::kOptical;
    if (k == "copper") return QsfpKind::kCopper;
    if (k == "unmonitored") return QsfpKind::kUnmonitored;
    throw unknown("kind", k, "optical, copper or unmonitored");
}

int psu_index(const std::string &s) {
    return in_range(s, "PSU", 1, layout::kPsus) - 1;
}

// "qsfp temp|vcc|rx|tx|bias|nack|pull|glitch|block PORT ...": the module's
// monitors and faults. Power in mW, or in dBm with the suffix "dBm".
std::string qsfp_live_cmd(Board &b, const std::string &op, int port, const Args &a) {
    auto value = [&](size_t i, const char *what) {
        const std::string &v = arg(a, i, what);
        try {
            size_t used = 0;
            double d = std::stod(v, &used);
            std::string unit = v.substr(used);
            if (unit == "dBm") return std::pow(10.0, d / 10.0);
            if (unit.empty() || unit == "mW") return d;
        } catch (const std::exception &) {
        }
        throw Refused(std::string("not a value: ") + v);
    };
    auto lane = [&](size_t i) {
        const std::string &v = arg(a, i, "LANE (1..4 or all)");
        return v == "all" ? 0 : in_range(v, "LANE", 1, 4);
    };
    if (op == "temp") b.qsfp_monitor(port, QsfpMonitor::kTemperature, 0, value(3, "CELSIUS"));
    else if (op == "vcc") b.qsfp_monitor(port, QsfpMonitor::kSupply, 0, value(3, "VOLTS"));
    else if (op == "rx") b.qsfp_monitor(port, QsfpMonitor::kRxPower, lane(3), value(4, "POWER"));
    else if (op == "tx") b.qsfp_monitor(port, QsfpMonitor::kTxPower, lane(3), value(4, "POWER"));
    else if (op == "bias") b.qsfp_monitor(port, QsfpMonitor::kTxBias, lane(3), value(4, "MA"));
    else if (op == "nack") {
        const std::string &r = arg(a, 3, "REG or off");
        b.qsfp_nack(port, r == "off" ? std::nullopt
                                     : std::optional<uint8_t>(in_range(r, "REG", 0, 255)));
    } else if (op == "pull")
        b.qsfp_pull_during_read(port, in_range(arg(a, 3, "BYTES"), "BYTES", 0, 1 << 20));
    else if (op == "glitch")
        b.qsfp_glitch(port, in_range(arg(a, 3, "PAGE"), "PAGE", 0, 255),
                      in_range(arg(a, 4, "OFFSET"), "OFFSET", 0, 255),
                      static_cast<uint8_t>(in_range(arg(a, 5, "MASK"), "MASK", 1, 255)),
                      a.size() > 6 ? in_range(a[6], "READS", 1, 1000) : 1);
    else
        b.i2c_block(port, on_off(arg(a, 3, "on or off")));
    return "ok\n";
}

const char *const kQsfpLive[] = {"temp", "vcc", "rx", "tx", "bias", "nack", "pull", "glitch",
                                 "block"};

std::string qsfp_cmd(Board &b, const Args &a) {
    const std::string &op = arg(a, 1, "qsfp command (insert, remove, irq, stuck or byte)");
    for (const char *live : kQsfpLive)
        if (op == live) return qsfp_live_cmd(b, op, port_of(a), a);
    if (op != "insert" && op != "remove" && op != "irq" && op != "stuck" && op != "byte")
        throw unknown("qsfp command", op,
                      "insert, remove, irq, stuck, byte, temp, vcc, rx, tx, bias, nack, pull, "
                      "glitch or block");
    int port = port_of(a);
    if (op == "remove")
        b.qsfp_remove(port);
    else if (op == "irq")
        b.qsfp_interrupt(port);
    else if (op == "stuck")
        b.qsfp_stuck(port, a.size() > 3 ? on_off(a[3]) : true);
    else if (op == "insert") {
        Qsfp q;
        for (size_t i = 3; i < a.size(); ++i) {
            if (a[i] == "class")
                q.power_class = in_range(arg(a, ++i, "class N"), "class", 1, 7);
            else if (a[i] == "delay")
                q.ready_delay_ms = in_range(arg(a, ++i, "delay MS"), "delay", 0, 3600000);
            else if (a[i] == "never-ready")
                q.never_ready = true;
            else if (a[i] == "nack")
                q.nack_reg = static_cast<uint8_t>(in_range(arg(a, ++i, "nack REG"), "REG", 0, 255));
            else if (a[i] == "kind")
                q.kind = qsfp_kind(arg(a, ++i, "kind K"));
            else
                throw unknown("option", a[i],
                              "class N, delay MS, never-ready, nack REG or kind K");
        }
        b.qsfp(port, q);
    } else if (op == "byte") {
        int page = in_range(arg(a, 3, "PAGE"), "PAGE", 0, 255);
        int offset = in_range(arg(a, 4, "OFFSET"), "OFFSET", 0, 255);
        if (a.size() > 5)
            b.qsfp_byte_set(port, page, offset,
                            static_cast<uint8_t>(in_range(a[5], "VALUE", 0, 255)));
        char buf[8];
        snprintf(buf, sizeof buf, "0x%02x\n", b.qsfp_byte(port, page, offset));
        return buf;
    }
    return "ok\n";
}

int item_index(const std::string &s) {
    for (size_t i = 0; i < layout::kPsuItems.size(); ++i)
        if (s == layout::kPsuItems[i]) return static_cast<int>(i);
    try {
        return in_range(s, "ITEM", 0, static_cast<int>(layout::kPsuItems.size()) - 1);
    } catch (const Refused &) {
        throw unknown("item", s, one_of(layout::kPsuItems) + ", or its index 0..9");
    }
}

// A PMBus reading by its hwmon attribute name, and its value in hwmon units.
void psu_reading_set(Board &b, int i, const Args &a) {
    const std::string &name = arg(a, 3, "READING");
    bool known = false;
    for (const char *r : layout::kPsuReadings) known = known || name == r;
    if (!known) throw unknown("reading", name, one_of(layout::kPsuReadings));
    const std::string &text = arg(a, 4, "VALUE");
    long long value = 0;
    try {
        size_t used = 0;
        value = std::stoll(text, &used, 0);
        if (used != text.size()) throw Refused(text);
    } catch (const std::exception &) {
        throw Refused("not a number: " + text);
    }
    b.psu_reading(i, name, value);
}

std::string psu_cmd(Board &b, const Args &a) {
    const std::string &op = arg(a, 1, "psu command (insert, remove, power, item or reading)");
    if (op != "insert" && op != "remove" && op != "power" && op != "item" && op != "reading")
        throw unknown("psu command", op, "insert, remove, power, item or reading");
    int i = psu_index(arg(a, 2, "PSU"));
    if (op == "reading")
        psu_reading_set(b, i, a);
    else if (op == "remove")
        b.psu_remove(i);
    else if (op == "power")
        b.psu_power(i, on_off(arg(a, 3, "on or off")));
    else if (op == "item")
        b.psu_item(i, item_index(arg(a, 3, "ITEM")), number(arg(a, 4, "VALUE")));
    else if (op == "insert") {
        std::string model = "FSE048-180G";
        bool powered = true;
        for (size_t k = 3; k < a.size(); ++k) {
            if (a[k] == "model")
                model = arg(a, ++k, "model M");
            else if (a[k] == "unpowered")
                powered = false;
            else
                throw unknown("option", a[k], "model M or unpowered");
        }
        b.psu(i, powered ? Psu::normal(model) : Psu::unpowered(model));
    }
    return "ok\n";
}

std::string tray_cmd(Board &b, const Args &a) {
    const std::string &op = arg(a, 1, "tray command (insert or remove)");
    if (op != "insert" && op != "remove") throw unknown("tray command", op, "insert or remove");
    int m = in_range(arg(a, 2, "tray"), "tray", 1, layout::kTrays) - 1;
    if (op == "remove")
        b.tray_remove(m);
    else if (op == "insert") {
        int type = 0;
        if (a.size() > 3) {
            if (a[3] != "type") throw unknown("option", a[3], "type T");
            type = number(arg(a, 4, "type T"));
        }
        b.tray(m, Tray::good(type));
    }
    return "ok\n";
}

std::string fault_cmd(Board &b, const Args &a, const std::string &line) {
    const std::string &path = arg(a, 1, "PATH");
    const std::string &kind = arg(a, 2, "fault kind (missing, read, write, raw or clear)");
    if (kind == "missing")
        b.fault(path, Fault::missing());
    else if (kind == "read")
        b.fault(path, Fault::read_error(errno_of(arg(a, 3, "ERRNO"))));
    else if (kind == "write")
        b.fault(path, Fault::write_error(errno_of(arg(a, 3, "ERRNO"))));
    else if (kind == "clear")
        b.clear_fault(path);
    else if (kind == "raw") {
        size_t at = line.find(" raw");
        std::string text = at + 5 <= line.size() ? line.substr(at + 5) : std::string();
        b.fault(path, Fault::raw(unescape(text)));
    } else
        throw unknown("fault", kind, "missing, read, write, raw or clear");
    return "ok\n";
}

const std::string &source_name(const std::string &s) {
    for (const auto &src : layout::kSources)
        if (s == src.status) return s;
    std::string names;
    for (const auto &src : layout::kSources)
        names += (names.empty() ? "" : ", ") + std::string(src.status);
    throw unknown("source", s, names);
}

int gpe_number(const std::string &s) {
    for (int g : layout::kGpes) {
        try {
            if (number(s, 16) == g) return g;
        } catch (const Refused &) {
        }
    }
    throw Refused("GPE must be 01, 47 or 02, not " + s);
}

std::string run(Board &b, const Args &a, const std::string &line) {
    const std::string &cmd = a[0];
    if (cmd == "qsfp") return qsfp_cmd(b, a);
    if (cmd == "psu") return psu_cmd(b, a);
    if (cmd == "tray") return tray_cmd(b, a);
    if (cmd == "fault") return fault_cmd(b, a, line);
    if (cmd == "rotor") {
        int fan = in_range(arg(a, 1, "FAN"), "fan", 1, layout::kFans) - 1;
        int rpm = in_range(arg(a, 2, "RPM"), "rpm", 0, 100000);
        b.rotor(fan, rpm, in_range(arg(a, 3, "FAULT"), "fault", 0, 1));
    } else if (cmd == "source") {
        b.source(source_name(arg(a, 1, "source NAME")), on_off(arg(a, 2, "on or off")));
    } else if (cmd == "gpe") {
        b.gpe_event(gpe_number(arg(a, 1, "GPE")));
    } else if (cmd == "dump") {
        return b.dump();
    } else if (cmd == "journal") {
        std::string out;
        for (const JournalEntry &e : b.journal()) out += journal_line(e);
        return out;
    } else if (cmd == "attr") {
        return b.attr(arg(a, 1, "PATH"));
    } else if (cmd == "help") {
        return help();
    } else {
        throw unknown("command", cmd,
                      "qsfp, psu, tray, rotor, source, gpe, fault, attr, dump, journal or help");
    }
    return "ok\n";
}

}  // namespace

std::string execute(Board &board, const std::string &line) {
    std::istringstream in(line);
    Args args;
    for (std::string w; in >> w;) args.push_back(w);
    if (args.empty()) return "error: empty command\n";
    try {
        return run(board, args, line);
    } catch (const std::exception &e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

void apply_preset(Board &board, const std::string &preset) {
    if (preset == "empty") return;
    if (preset != "demo") throw std::invalid_argument("unknown preset " + preset);
    board.brd_type(1)
        .psu(0, Psu::normal("FSE048-180G"))
        .psu(1, Psu::normal("FSE048-180G"))
        .trays_all_good(0)
        .qsfp(1, Qsfp::with_power_class(1))
        .qsfp(5, Qsfp::with_power_class(3))
        .qsfp(17, Qsfp::with_power_class(5))
        .qsfp(32, Qsfp::with_power_class(7));
}

std::string help() {
    return "qsfp insert PORT [class N] [delay MS] [never-ready] [nack REG] [kind K]\n"
           "qsfp remove PORT | qsfp irq PORT | qsfp stuck PORT [on|off]\n"
           "qsfp byte PORT PAGE OFFSET [VALUE]\n"
           "qsfp temp PORT CELSIUS | qsfp vcc PORT VOLTS | qsfp bias PORT LANE MA\n"
           "qsfp rx|tx PORT LANE MW|DBMdBm | qsfp nack PORT REG|off | qsfp pull PORT BYTES\n"
           "qsfp glitch PORT PAGE OFFSET MASK [READS] | qsfp block PORT on|off\n"
           "psu insert I [model M] [unpowered] | psu remove I | psu power I on|off\n"
           "psu item I ITEM VALUE | psu reading I READING VALUE\n"
           "rotor FAN RPM FAULT | tray remove M | tray insert M [type T]\n"
           "source NAME on|off | gpe GPE\n"
           "fault PATH missing|read ERRNO|write ERRNO|raw TEXT|clear\n"
           "attr PATH | dump | journal | help\n"
           "PORT 1..32, class 1..7, PSU I 1..2, tray M 1..6, FAN 1..12, FAULT 0 or 1,\n"
           "GPE in hex (01, 47 or 02), READING a PMBus hwmon attribute in its units:\n"
           "in1_input in2_input (mV), curr1_input curr2_input (mA),\n"
           "power1_input power2_input (uW), temp1_input..temp3_input (millidegrees C),\n"
           "fan1_input (rpm)\n";
}

}  // namespace vboard::control
