// The QSFP cages: the port lines of the two port CPLDs, the modules behind
// them and the SMBus transfers of /dev/i2c-10 ... /dev/i2c-41.
#include <cerrno>
#include <stdexcept>

#include "layout.h"
#include "model.h"
#include "text.h"

namespace vboard {

void Model::check_port(int port) {
    if (port < 1 || port > layout::kPorts) throw std::out_of_range("bad port");
}

Module *Model::module(int port) const {
    return modules_[port - 1].get();
}

bool Model::port_pending(int port) const {
    const Module *m = module(port);
    return m && m->intl();
}

uint32_t Model::port_reg(int first_port, uint32_t reg) const {
    return (reg >> (first_port - 1)) & 0xff;
}

void Model::build_ports() {
    for (const auto &g : layout::kPortGroups) {
        std::string base = layout::join(g.device, g.prefix);
        int first = g.first_port;
        add_text(base + "present", [this, first] {
            uint32_t bits = 0;
            for (int k = 0; k < 8; ++k)
                if (!module(first + k)) bits |= 1u << k;
            return text::hex(bits);
        });
        add_text(base + "irq_status", [this, first] {
            uint32_t bits = 0;
            for (int k = 0; k < 8; ++k)
                if (!port_pending(first + k)) bits |= 1u << k;
            return text::hex(bits);
        });
        struct Line {
            const char *name;
            uint32_t *reg;
        };
        for (Line l : {Line{"irq_msk", &irq_msk_}, Line{"modsel", &modsel_}, Line{"rst", &rst_},
                       Line{"lpmode", &lpmode_}}) {
            bool is_reset = l.reg == &rst_;
            uint32_t *reg = l.reg;
            add(
                base + l.name, kReadWrite,
                [this, reg, first](std::string &out) {
                    out = text::hex(port_reg(first, *reg));
                    return 0;
                },
                [this, reg, first, is_reset](std::string_view b) {
                    return store_port_reg(*reg, first, b, is_reset);
                });
        }
    }
    for (int port = 1; port <= layout::kPorts; ++port)
        add(layout::i2c_dev(port + layout::kFirstPortBus - 1), kReadWrite, nullptr, nullptr,
            NodeKind::kI2cDev);
}

int Model::store_port_reg(uint32_t &reg, int first_port, std::string_view bytes, bool is_reset) {
    int v = 0;
    if (int r = text::parse_int(bytes, 16, v)) return r;
    if (v < 0 || v > 0xff) return -EINVAL;
    int shift = first_port - 1;
    uint32_t before = reg;
    reg = (reg & ~(0xffu << shift)) | (static_cast<uint32_t>(v) << shift);
    if (is_reset) reset_lines_changed(before, reg);
    return 0;
}

// rst 0 holds a module in reset, 1 releases it.
void Model::reset_lines_changed(uint32_t before, uint32_t after) {
    for (int port = 1; port <= layout::kPorts; ++port) {
        uint32_t bit = 1u << (port - 1);
        Module *m = module(port);
        if (!m || (before & bit) == (after & bit)) continue;
        if (after & bit)
            m->release_reset(clock_());
        else
            m->hold_reset();
    }
}

void Model::qsfp(int port, const Qsfp &cfg) {
    check_port(port);
    if (cfg.power_class < 1 || cfg.power_class > 7) throw std::out_of_range("bad power class");
    modules_[port - 1] = std::make_unique<Module>(cfg, port);
    if (rst_ & (1u << (port - 1))) modules_[port - 1]->release_reset(clock_());
    settle();
}

void Model::qsfp_remove(int port) {
    check_port(port);
    modules_[port - 1].reset();
    pull_after_[port - 1] = 0;
    settle();
}

void Model::qsfp_interrupt(int port) {
    check_port(port);
    if (Module *m = module(port)) m->latch_interrupt();
    settle();
}

void Model::qsfp_stuck(int port, bool stuck) {
    check_port(port);
    Module *m = module(port);
    if (!m) throw std::invalid_argument("no module in port " + std::to_string(port));
    m->set_stuck(stuck);
    settle();
}

void Model::qsfp_never_ready(int port, bool never) {
    check_port(port);
    Module *m = module(port);
    if (!m) throw std::invalid_argument("no module in port " + std::to_string(port));
    m->set_never_ready(never);
    settle();
}

void Model::qsfp_byte_set(int port, int page, int offset, uint8_t value) {
    check_port(port);
    Module *m = module(port);
    if (!m) throw std::invalid_argument("no module in port " + std::to_string(port));
    if (offset < 0 || offset > 255) throw std::out_of_range("bad offset");
    m->poke(page, offset, value);
    settle();
}

uint8_t Model::qsfp_byte(int port, int page, int offset) const {
    check_port(port);
    const Module *m = module(port);
    if (!m) throw std::invalid_argument("no module in port " + std::to_string(port));
    if (offset < 0 || offset > 255) throw std::out_of_range("bad offset");
    return m->peek(page, offset);
}

Module *Model::live_module(int port) {
    check_port(port);
    Module *m = module(port);
    if (!m) throw std::invalid_argument("no module in port " + std::to_string(port));
    return m;
}

void Model::qsfp_monitor(int port, QsfpMonitor what, int lane, double value) {
    if (lane < 0 || lane > 4) throw std::out_of_range("bad lane");
    live_module(port)->set_monitor(what, lane, value);
    settle();
}

void Model::qsfp_nack(int port, std::optional<uint8_t> reg) {
    live_module(port)->set_nack(reg);
}

void Model::qsfp_pull_during_read(int port, int after_bytes) {
    live_module(port);
    if (after_bytes < 0) throw std::out_of_range("bad byte count");
    pull_after_[port - 1] = after_bytes + 1;
}

void Model::qsfp_glitch(int port, int page, int offset, uint8_t mask, int reads) {
    if (offset < 0 || offset > 255) throw std::out_of_range("bad offset");
    live_module(port)->glitch(page, offset, mask, reads);
}

void Model::i2c_block(int port, bool has) {
    check_port(port);
    uint32_t bit = 1u << (port - 1);
    no_block_ = has ? no_block_ & ~bit : no_block_ | bit;
}

bool Model::i2c_block(int bus) const {
    int port = bus - layout::kFirstPortBus + 1;
    return port < 1 || port > layout::kPorts || (no_block_ & (1u << (port - 1))) == 0;
}

// An I2C block read: the bytes from command on, one after the other, as
// sequential reads of the module go. A module pulled in the middle fails the
// transfer; a NACKed byte fails it too.
int Model::block_read(int port, Module &m, SmbusXfer &x) {
    if (x.len < 1 || x.len > 32) return -EINVAL;
    for (int i = 0; i < x.len; ++i) {
        int &left = pull_after_[port - 1];
        if (left == 1) {
            left = 0;
            modules_[port - 1].reset();
            return -ENXIO;
        }
        if (left > 1) --left;
        if (int r = m.read(static_cast<uint8_t>(x.command + i), x.block[i])) return r;
    }
    return 0;
}

void Model::journal_i2c(int bus, uint8_t addr, const SmbusXfer &x, int result) {
    JournalEntry e;
    e.kind = x.read ? JournalEntry::Kind::kI2cRead : JournalEntry::Kind::kI2cWrite;
    e.path = layout::i2c_dev(bus);
    e.bus = bus;
    e.addr = addr;
    e.reg = x.command;
    e.value = x.size == SmbusXfer::kI2cBlockData ? x.block[0] : x.data;
    e.len = x.size == SmbusXfer::kI2cBlockData ? x.len : 0;
    e.result = result;
    journal_.push_back(std::move(e));
}

// A module answers at its address while present, selected and out of reset;
// anything else is a transfer nobody acknowledges.
int Model::smbus(int bus, uint8_t addr, SmbusXfer &x) {
    int port = bus - layout::kFirstPortBus + 1;
    if (port < 1 || port > layout::kPorts) return -ENODEV;
    const Fault *f = fault_at(layout::i2c_dev(bus));
    Module *m = module(port);
    int r = 0;
    if (f && f->kind == Fault::Kind::kReadError && x.read) {
        r = -f->err;
    } else if (f && f->kind == Fault::Kind::kWriteError && !x.read) {
        r = -f->err;
    } else if (!m || m->in_reset() || (modsel_ & (1u << (port - 1))) ||
               addr != layout::kModuleAddr) {
        r = -ENXIO;
    } else if (x.size == SmbusXfer::kI2cBlockData) {
        r = x.read && i2c_block(bus) ? block_read(port, *m, x) : -EOPNOTSUPP;
    } else if (x.read && pull_after_[port - 1] == 1) {
        pull_after_[port - 1] = 0;
        modules_[port - 1].reset();
        r = -ENXIO;
    } else if (x.size == SmbusXfer::kByte && x.read) {
        if (pull_after_[port - 1] > 1) --pull_after_[port - 1];
        x.command = m->pointer();
        r = m->read(x.command, x.data);
    } else if (x.size == SmbusXfer::kByte) {
        m->set_pointer(x.command);
    } else if (x.size == SmbusXfer::kByteData) {
        if (x.read && pull_after_[port - 1] > 1) --pull_after_[port - 1];
        r = x.read ? m->read(x.command, x.data) : m->write(x.command, x.data);
    } else if (x.size != SmbusXfer::kQuick) {
        r = -EOPNOTSUPP;
    }
    if (r != 0 && x.read) x.data = 0;
    if (r != 0 && x.read) x.block.fill(0);
    journal_i2c(bus, addr, x, r);
    settle();
    return r;
}

}  // namespace vboard
