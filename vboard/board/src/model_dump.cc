// The whole board as text, for people watching a served board.
#include <sstream>

#include "layout.h"
#include "model.h"

namespace vboard {

namespace {

const char *fault_name(Fault::Kind k) {
    switch (k) {
        case Fault::Kind::kMissing:
            return "missing";
        case Fault::Kind::kReadError:
            return "read";
        case Fault::Kind::kWriteError:
            return "write";
        case Fault::Kind::kRawText:
            return "raw";
        case Fault::Kind::kNone:
            break;
    }
    return "none";
}

std::string hex2(uint32_t v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%02x", v & 0xff);
    return buf;
}

}  // namespace

void Model::dump_system(std::ostream &o) const {
    o << "brd_type " << brd_type_ << "\n";
    for (size_t i = 0; i < layout::kSources.size(); ++i)
        o << "source " << layout::kSources[i].status << " "
          << (sources_[i].asserted ? "asserted" : "idle") << " control " << sources_[i].control
          << "\n";
    for (int i = 0; i < 3; ++i)
        o << "gpe " << hex2(layout::kGpes[i]) << " " << (gpes_[i].enabled ? "enabled" : "disabled")
          << " events " << gpes_[i].count << "\n";
    for (int i = 0; i < layout::kPsus; ++i) {
        const Psu &p = psus_[i].cfg;
        o << "psu " << i + 1 << (p.present ? " present" : " absent")
          << (p.powered ? " powered" : " unpowered") << (p.answers ? "" : " silent") << " model "
          << p.model << " items";
        for (int v : p.items) o << " " << v;
        std::string dir = psu_hwmon(i);
        o << " hwmon " << (dir.empty() ? "-" : dir) << "\n";
    }
}

void Model::dump_fans(std::ostream &o) const {
    o << "leds power " << power_led_ << " fan " << fan_led_ << " trays";
    for (int v : tray_led_) o << " " << v;
    o << "\n";
    for (int m = 0; m < layout::kTrays; ++m) {
        const Tray &t = trays_[m];
        o << "tray " << m + 1 << (t.present ? " present" : " empty") << " type " << t.type;
        for (int r = 0; r < 2; ++r) {
            const FanState &f = fans_[2 * m + r];
            o << " | fan " << 2 * m + r + 1 << " rpm " << t.rpm[r] << " fault " << t.fault[r]
              << " mask " << f.fault_mask << " pwm " << f.pwm << " enable " << f.pwm_enable;
        }
        o << "\n";
    }
}

void Model::dump_ports(std::ostream &o) const {
    for (const auto &g : layout::kPortGroups) {
        int s = g.first_port;
        o << g.prefix << " irq_msk " << hex2(port_reg(s, irq_msk_)) << " modsel "
          << hex2(port_reg(s, modsel_)) << " rst " << hex2(port_reg(s, rst_)) << " lpmode "
          << hex2(port_reg(s, lpmode_)) << "\n";
    }
    for (int port = 1; port <= layout::kPorts; ++port) {
        const Module *m = module(port);
        if (!m) continue;
        const char *state = m->in_reset() ? " reset" : m->ready() ? " ready" : " not-ready";
        o << "qsfp " << port << " class " << m->config().power_class << state
          << (m->intl() ? " intl" : "") << (m->stuck() ? " stuck" : "") << " page "
          << int(m->peek(0, 127)) << " byte93 " << hex2(m->peek(0, 93)) << "\n";
    }
}

std::string Model::dump() const {
    std::ostringstream o;
    dump_system(o);
    dump_fans(o);
    dump_ports(o);
    for (const auto &[path, f] : faults_) {
        o << "fault " << path << " " << fault_name(f.kind);
        if (f.kind == Fault::Kind::kRawText)
            o << " " << f.text;
        else if (f.err)
            o << " " << f.err;
        o << "\n";
    }
    return o.str();
}

}  // namespace vboard
