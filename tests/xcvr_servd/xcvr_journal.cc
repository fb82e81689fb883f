#include "xcvr_journal.h"

#include <stdio.h>

#include "kel_board_paths.h"

namespace xcvr_test {

bool is_port_write(const vboard::JournalEntry &e) {
    using Kind = vboard::JournalEntry::Kind;
    if (e.kind != Kind::kWrite) return false;
    return e.path.rfind(KEL_CPLD2 "/port_", 0) == 0 || e.path.rfind(KEL_CPLD3 "/port_", 0) == 0;
}

std::string describe(const vboard::JournalEntry &e) {
    using Kind = vboard::JournalEntry::Kind;
    std::string s;
    char buf[64];
    if (e.kind == Kind::kWrite) {
        s = e.path.substr(e.path.rfind('/') + 1) + "=" + e.bytes.substr(0, e.bytes.find('\0'));
        // The daemon writes every port byte as exactly 3 bytes.
        if (is_port_write(e) && e.bytes.size() != 3)
            s += " [" + std::to_string(e.bytes.size()) + "]";
    } else if (e.kind == Kind::kI2cRead) {
        snprintf(buf, sizeof(buf), "i2c%d r%d", e.bus, e.reg);
        s = buf;
    } else if (e.kind == Kind::kI2cWrite) {
        snprintf(buf, sizeof(buf), "i2c%d w%d=%02x", e.bus, e.reg, e.value);
        s = buf;
    } else {
        s = e.path + " " + e.bytes;
    }
    if (e.kind != Kind::kWrite && e.kind != Kind::kScript && e.addr != 0x50) {
        snprintf(buf, sizeof(buf), " @%02x", e.addr);
        s += buf;
    }
    if (e.result != 0) s += " !" + std::to_string(-e.result);
    return s;
}

std::vector<std::string> port_journal(const vboard::Board &board, const std::set<int> &buses,
                                      bool with_writes) {
    using Kind = vboard::JournalEntry::Kind;
    std::vector<std::string> out;
    for (const auto &e : board.journal()) {
        bool i2c = e.kind == Kind::kI2cRead || e.kind == Kind::kI2cWrite;
        if ((with_writes && is_port_write(e)) || (i2c && (buses.empty() || buses.count(e.bus))))
            out.push_back(describe(e));
    }
    return out;
}

std::vector<std::string> setup_transfers(int bus, uint8_t power_mode) {
    std::string b = "i2c" + std::to_string(bus) + " ";
    std::vector<std::string> v = {b + "r2", b + "r6", b + "w127=00"};
    for (int reg = 100; reg <= 104; reg++) v.push_back(b + "w" + std::to_string(reg) + "=ff");
    v.push_back(b + "w127=03");
    for (int reg = 242; reg <= 247; reg++) v.push_back(b + "w" + std::to_string(reg) + "=ff");
    v.push_back(b + "w127=00");
    v.push_back(b + "r129");
    char mode[16];
    snprintf(mode, sizeof(mode), "w93=%02x", power_mode);
    v.push_back(b + mode);
    return v;
}

int find_entry(const std::vector<std::string> &journal, const std::string &what, int from) {
    for (size_t i = static_cast<size_t>(from); i < journal.size(); i++)
        if (journal[i] == what) return static_cast<int>(i);
    return -1;
}

}  // namespace xcvr_test
