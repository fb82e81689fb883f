#include "sff8636.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vboard {

namespace {

constexpr int kStatus = 2;  // bit 0 Data_Not_Ready, bit 1 IntL (0 = asserted)
constexpr int kFirstFlag = 3, kLastFlag = 21;
constexpr int kInitCompleteFlag = 6;  // bit 0, no mask
constexpr int kPageSelect = 127;

// Mask byte for a flag byte: lower page 100-104 for bytes 3-7, page 03h
// 242-247 for the channel monitor flags 9-14; 0 when the flag has none.
int lower_mask_for(int flag) {
    return flag >= 3 && flag <= 7 ? 100 + flag - 3 : 0;
}
int page03_mask_for(int flag) {
    return flag >= 9 && flag <= 14 ? 242 + flag - 9 : 0;
}

bool lower_writable(int reg) {
    return (reg >= 86 && reg <= 106) || (reg >= 119 && reg <= 127);
}
bool page03_writable(int reg) {
    return reg >= 242 && reg <= 251;
}

void put_text(uint8_t *dst, size_t len, const char *text) {
    memset(dst, ' ', len);
    memcpy(dst, text, std::min(len, strlen(text)));
}

}  // namespace

uint8_t Module::ext_identifier(int power_class) {
    if (power_class >= 5 && power_class <= 7) return static_cast<uint8_t>(0xc0 | (power_class - 4));
    if (power_class >= 2 && power_class <= 4) return static_cast<uint8_t>((power_class - 1) << 6);
    return 0x00;
}

Module::Module(const Qsfp &cfg, int port) : cfg_(cfg), stuck_(cfg.stuck_intl) {
    lower_[0] = 0x11;   // QSFP28
    lower_[1] = 0x08;   // revision compliance
    lower_[22] = 35;    // 35 degrees C
    lower_[26] = 0x80;  // Vcc 3.3 V in 100 uV units
    lower_[27] = 0xe8;
    page00_[0] = 0x11;
    page00_[1] = ext_identifier(cfg.power_class);
    page00_[2] = 0x23;  // no separable connector
    put_text(&page00_[148 - 128], 16, "KEL VIRTUAL");
    char part[17];
    snprintf(part, sizeof part, "VQSFP-PC%d", cfg.power_class);
    put_text(&page00_[168 - 128], 16, part);
    char serial[17];
    snprintf(serial, sizeof serial, "VB%02d", port);
    put_text(&page00_[196 - 128], 16, serial);
}

void Module::lose_volatile_state() {
    for (int reg = 86; reg <= 106; ++reg) lower_[reg] = 0;
    for (int reg = 119; reg <= 127; ++reg) lower_[reg] = 0;
    for (int reg = kFirstFlag; reg <= kLastFlag; ++reg) lower_[reg] = 0;
    for (int reg = 242; reg <= 251; ++reg) page03_[reg - 128] = 0;
    pointer_ = 0;
}

void Module::hold_reset() {
    in_reset_ = true;
    booted_ = false;
    boot_at_.reset();
    lose_volatile_state();
}

void Module::release_reset(Clock::time_point now) {
    if (!in_reset_) return;
    in_reset_ = false;
    boot_at_ = now + std::chrono::milliseconds(cfg_.ready_delay_ms);
    tick(now);
}

bool Module::tick(Clock::time_point now) {
    if (!boot_at_ || now < *boot_at_) return false;
    boot_at_.reset();
    booted_ = true;
    latch_interrupt();
    return true;
}

void Module::latch_interrupt() {
    if (!in_reset_) lower_[kInitCompleteFlag] |= 0x01;
}

bool Module::ready() const {
    return booted_ && !cfg_.never_ready;
}

bool Module::intl() const {
    if (in_reset_) return false;
    if (stuck_) return true;
    for (int flag = kFirstFlag; flag <= kLastFlag; ++flag) {
        uint8_t active = lower_[flag];
        if (int m = lower_mask_for(flag)) active &= static_cast<uint8_t>(~lower_[m]);
        if (int m = page03_mask_for(flag)) active &= static_cast<uint8_t>(~page03_[m - 128]);
        if (flag == kInitCompleteFlag) active |= lower_[flag] & 0x01;
        if (active) return true;
    }
    return false;
}

uint8_t *Module::upper(int page) {
    if (page == 0) return page00_.data();
    if (page == 3) return page03_.data();
    return nullptr;
}

const uint8_t *Module::upper(int page) const {
    return const_cast<Module *>(this)->upper(page);
}

uint8_t Module::peek(int page, int offset) const {
    if (offset == kStatus) {
        return static_cast<uint8_t>((lower_[kStatus] & ~0x03) | (ready() ? 0 : 0x01) |
                                    (intl() ? 0 : 0x02));
    }
    if (offset < 128) return lower_[offset & 0x7f];
    const uint8_t *p = upper(page);
    return p ? p[(offset - 128) & 0x7f] : 0;
}

void Module::poke(int page, int offset, uint8_t value) {
    if (offset < 128) {
        lower_[offset & 0x7f] = value;
    } else if (uint8_t *p = upper(page)) {
        p[(offset - 128) & 0x7f] = value;
    }
}

int Module::read(uint8_t reg, uint8_t &value) {
    if (cfg_.nack_reg && *cfg_.nack_reg == reg) return -ENXIO;
    value = peek(lower_[kPageSelect], reg);
    if (reg >= kFirstFlag && reg <= kLastFlag) lower_[reg] = 0;
    pointer_ = static_cast<uint8_t>(reg + 1);
    return 0;
}

int Module::write(uint8_t reg, uint8_t value) {
    if (cfg_.nack_reg && *cfg_.nack_reg == reg) return -ENXIO;
    if (reg < 128) {
        if (lower_writable(reg)) lower_[reg] = value;
    } else if (lower_[kPageSelect] == 3 && page03_writable(reg)) {
        page03_[reg - 128] = value;
    }
    pointer_ = static_cast<uint8_t>(reg + 1);
    return 0;
}

}  // namespace vboard
