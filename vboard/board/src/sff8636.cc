#include "sff8636.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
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

void put_word(uint8_t *p, long v) {
    v = std::clamp(v, 0L, 0xffffL);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Raw words: °C in 1/256 (signed), V in 100 µV, mW in 0.1 µW, mA in 2 µA.
long temp_word(double c) {
    return static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(c, -128.0, 127.99) * 256)));
}
long vcc_word(double v) { return std::lround(v * 10000); }
long power_word(double mw) { return std::lround(mw * 10000); }
long bias_word(double ma) { return std::lround(ma * 500); }

// Lower page offsets of the monitors, page 03h offsets of their thresholds.
constexpr int kTemp = 22, kVcc = 26, kRx = 34, kBias = 42, kTx = 50;
constexpr int kThrTemp = 128, kThrVcc = 144, kThrRx = 176, kThrBias = 184, kThrTx = 192;

}  // namespace

uint8_t Module::ext_identifier(int power_class) {
    if (power_class >= 5 && power_class <= 7) return static_cast<uint8_t>(0xc0 | (power_class - 4));
    if (power_class >= 2 && power_class <= 4) return static_cast<uint8_t>((power_class - 1) << 6);
    return 0x00;
}

Module::Module(const Qsfp &cfg, int port) : cfg_(cfg), stuck_(cfg.stuck_intl) {
    lower_[0] = 0x11;  // QSFP28
    lower_[1] = 0x08;  // revision compliance: SFF-8636 rev 2.10a
    if (flat()) lower_[kStatus] = 0x04;
    if (monitors()) {
        put_word(&lower_[kTemp], temp_word(35));
        put_word(&lower_[kVcc], vcc_word(3.3));
        for (int l = 0; l < 4; ++l) {
            put_word(&lower_[kRx + 2 * l], power_word(0.8));
            put_word(&lower_[kBias + 2 * l], bias_word(6.5));
            put_word(&lower_[kTx + 2 * l], power_word(0.9));
        }
        thresholds();
    }
    inventory(port);
}

// Upper page 00h as a 100GBASE-SR4 module, or a passive copper cable, gives it.
void Module::inventory(int port) {
    uint8_t *p = page00_.data() - 128;  // p[n] is byte n
    p[128] = 0x11;
    p[129] = ext_identifier(cfg_.power_class);
    p[130] = flat() ? 0x23 : 0x0c;  // no separable connector, MPO 1x12
    p[131] = 0x80;                  // extended compliance in byte 192
    p[139] = 0x05;                  // 64B/66B
    p[140] = 0xff;                  // bit rate in byte 222
    if (flat()) {
        p[146] = 3;     // 3 m of copper
        p[147] = 0xa0;  // copper cable, unequalised
    } else {
        p[143] = 35;    // OM3, 2 m units
        p[146] = 50;    // OM4, 2 m units
        p[147] = 0x00;  // 850 nm VCSEL
        put_word(&p[186], 850 * 20);  // wavelength, 0.05 nm units
        put_word(&p[188], 10 * 200);  // tolerance, 0.005 nm units
    }
    put_text(&p[148], 16, "KEL VIRTUAL");
    p[165] = 0x00;
    p[166] = 0x1b;
    p[167] = 0x21;
    char part[17];
    snprintf(part, sizeof part, "VQSFP-PC%d", cfg_.power_class);
    put_text(&p[168], 16, part);
    put_text(&p[184], 2, "A0");
    p[190] = 70;  // maximum case temperature
    p[192] = flat() ? 0x0b : 0x02;  // 100GBASE-CR4, 100GBASE-SR4
    char serial[17];
    snprintf(serial, sizeof serial, "VB%02d", port);
    put_text(&p[196], 16, serial);
    put_text(&p[212], 8, "240115");
    p[220] = monitors() ? 0x3c : 0x00;  // temperature, Vcc, average Rx power, Tx power
    p[222] = 103;                       // 25.78 GBd in 250 MBd units
    checksums();
}

void Module::checksums() {
    uint8_t *p = page00_.data() - 128;
    unsigned base = 0, ext = 0;
    for (int n = 128; n <= 190; ++n) base += p[n];
    for (int n = 192; n <= 222; ++n) ext += p[n];
    p[191] = static_cast<uint8_t>(base);
    p[223] = static_cast<uint8_t>(ext);
}

// High alarm, low alarm, high warning, low warning, as typical SR4 modules set them.
void Module::thresholds() {
    uint8_t *p = page03_.data() - 128;
    const long temp[] = {temp_word(75), temp_word(-5), temp_word(70), temp_word(0)};
    const long vcc[] = {vcc_word(3.63), vcc_word(2.97), vcc_word(3.465), vcc_word(3.135)};
    const long rx[] = {power_word(2.1878), power_word(0.0468), power_word(1.7378),
                       power_word(0.0741)};
    const long bias[] = {bias_word(10), bias_word(2), bias_word(9.5), bias_word(3)};
    const long tx[] = {power_word(2.1878), power_word(0.0912), power_word(1.7378),
                       power_word(0.1445)};
    for (int l = 0; l < 4; ++l) {
        put_word(&p[kThrTemp + 2 * l], temp[l]);
        put_word(&p[kThrVcc + 2 * l], vcc[l]);
        put_word(&p[kThrRx + 2 * l], rx[l]);
        put_word(&p[kThrBias + 2 * l], bias[l]);
        put_word(&p[kThrTx + 2 * l], tx[l]);
    }
}

// Four bits, high alarm first, of value against the four thresholds at thr.
static uint8_t crossings(long value, const uint8_t *thr, bool is_signed) {
    auto at = [&](int l) {
        long w = (thr[2 * l] << 8) | thr[2 * l + 1];
        return is_signed ? static_cast<long>(static_cast<int16_t>(w)) : w;
    };
    return static_cast<uint8_t>((value > at(0) ? 8 : 0) | (value < at(1) ? 4 : 0) |
                                (value > at(2) ? 2 : 0) | (value < at(3) ? 1 : 0));
}

uint8_t Module::condition(int flag) const {
    if (!monitors()) return 0;
    const uint8_t *thr = page03_.data() - 128;
    auto lane_pair = [&](int mon, int thr_at, int first_lane) {
        long a = word(&lower_[mon + 2 * first_lane]), b = word(&lower_[mon + 2 * first_lane + 2]);
        return static_cast<uint8_t>((crossings(a, &thr[thr_at], false) << 4) |
                                    crossings(b, &thr[thr_at], false));
    };
    switch (flag) {
        case 6:
            return static_cast<uint8_t>(
                crossings(static_cast<int16_t>(word(&lower_[kTemp])), &thr[kThrTemp], true) << 4);
        case 7:
            return static_cast<uint8_t>(crossings(word(&lower_[kVcc]), &thr[kThrVcc], false) << 4);
        case 9: return lane_pair(kRx, kThrRx, 0);
        case 10: return lane_pair(kRx, kThrRx, 2);
        case 11: return lane_pair(kBias, kThrBias, 0);
        case 12: return lane_pair(kBias, kThrBias, 2);
        case 13: return lane_pair(kTx, kThrTx, 0);
        case 14: return lane_pair(kTx, kThrTx, 2);
        default: return 0;
    }
}

void Module::set_monitor(QsfpMonitor what, int lane, double value) {
    if (!monitors()) return;
    for (int l = 0; l < 4; ++l) {
        if (lane != 0 && lane != l + 1) continue;
        switch (what) {
            case QsfpMonitor::kTemperature: put_word(&lower_[kTemp], temp_word(value)); break;
            case QsfpMonitor::kSupply: put_word(&lower_[kVcc], vcc_word(value)); break;
            case QsfpMonitor::kRxPower: put_word(&lower_[kRx + 2 * l], power_word(value)); break;
            case QsfpMonitor::kTxBias: put_word(&lower_[kBias + 2 * l], bias_word(value)); break;
            case QsfpMonitor::kTxPower: put_word(&lower_[kTx + 2 * l], power_word(value)); break;
        }
    }
    if (in_reset_) return;
    for (int flag = 6; flag <= 14; ++flag) lower_[flag] |= condition(flag);
}

void Module::glitch(int page, int offset, uint8_t mask, int reads) {
    glitch_page_ = page;
    glitch_offset_ = offset;
    glitch_mask_ = mask;
    glitch_reads_ = reads;
}

int Module::current_page() const {
    return flat() ? 0 : lower_[kPageSelect];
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
    if (page == 3 && !flat()) return page03_.data();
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
    value = peek(current_page(), reg);
    if (glitch_reads_ > 0 && glitch_offset_ == reg &&
        (reg < 128 || glitch_page_ == current_page())) {
        value ^= glitch_mask_;
        --glitch_reads_;
    }
    // Cleared by the read; a condition that still holds latches again.
    if (reg >= kFirstFlag && reg <= kLastFlag) lower_[reg] = condition(reg);
    pointer_ = static_cast<uint8_t>(reg + 1);
    return 0;
}

int Module::write(uint8_t reg, uint8_t value) {
    if (cfg_.nack_reg && *cfg_.nack_reg == reg) return -ENXIO;
    if (reg < 128) {
        if (lower_writable(reg)) lower_[reg] = value;
    } else if (current_page() == 3 && page03_writable(reg)) {
        page03_[reg - 128] = value;
    }
    pointer_ = static_cast<uint8_t>(reg + 1);
    return 0;
}

}  // namespace vboard
