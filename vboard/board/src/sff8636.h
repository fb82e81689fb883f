// One QSFP module's management memory as SFF-8636 lays it out: lower page
// 0-127, upper pages 00h and 03h behind the page select byte 127.
//
// Behaviour kept: Data_Not_Ready (byte 2 bit 0) until the module has booted,
// latched flags (bytes 3-21) that clear when read and assert IntL unless
// masked, volatile control and mask bytes lost in reset. The initialisation
// complete flag (byte 6 bit 0) has no mask, so a module that has booted or was
// told to interrupt asserts IntL until byte 6 is read. A stuck module asserts
// IntL whenever it is out of reset, whatever its flags and masks say.
//
// Memory: upper page 00h carries an inventory with its check codes computed
// (CC_BASE over 128-190 at 191, CC_EXT over 192-222 at 223); an optical module
// has thresholds in page 03h 128-199 and live monitors in bytes 22-57 whose
// crossings latch the flags of bytes 6, 7 and 9-14; a flag whose condition
// still holds latches again as soon as it has been read. A copper cable is
// flat memory (byte 2 bit 2, the page select ignored, no page 03h) and
// monitors nothing, nor does an unmonitored module (byte 220 is 0).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "vboard/board.h"

namespace vboard {

using Clock = std::chrono::steady_clock;

class Module {
  public:
    // A module just plugged into a cage that holds it in reset.
    Module(const Qsfp &cfg, int port);

    const Qsfp &config() const { return cfg_; }

    // Reset line: holding loses the volatile state, releasing starts the boot.
    void hold_reset();
    void release_reset(Clock::time_point now);
    bool in_reset() const { return in_reset_; }
    // Completes a boot whose delay has passed; true when something changed.
    bool tick(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const { return boot_at_; }

    // Latches the initialisation complete flag, as a booted module does.
    void latch_interrupt();
    void set_stuck(bool stuck) { stuck_ = stuck; }
    void set_never_ready(bool never) { cfg_.never_ready = never; }
    bool stuck() const { return stuck_; }
    bool intl() const;  // interrupt line asserted
    bool ready() const;

    // Management interface, once the cage lets a transfer through. Reads of
    // latched flags clear them. 0 or -ENXIO (the module does not acknowledge).
    int read(uint8_t reg, uint8_t &value);
    int write(uint8_t reg, uint8_t value);
    // The current address, for transfers that carry no register.
    uint8_t pointer() const { return pointer_; }
    void set_pointer(uint8_t reg) { pointer_ = reg; }

    // Test access without side effects; page counts for bytes 128-255 only.
    uint8_t peek(int page, int offset) const;
    void poke(int page, int offset, uint8_t value);

    static uint8_t ext_identifier(int power_class);

    // A monitored value in °C, V, mW or mA; lane 1..4 or 0 for all lanes. Latches
    // the flags whose thresholds it crosses. Ignored by a module that does not monitor.
    void set_monitor(QsfpMonitor what, int lane, double value);
    void set_nack(std::optional<uint8_t> reg) { cfg_.nack_reg = reg; }
    // The next `reads` reads of the byte return it XOR mask.
    void glitch(int page, int offset, uint8_t mask, int reads);
    bool flat() const { return cfg_.kind == QsfpKind::kCopper; }
    bool monitors() const { return cfg_.kind == QsfpKind::kOptical; }

  private:
    uint8_t *upper(int page);
    const uint8_t *upper(int page) const;
    void lose_volatile_state();
    void set_status_bits();
    void inventory(int port);
    void thresholds();
    void checksums();
    // Bits of the flag byte whose condition holds now, 0 for other bytes.
    uint8_t condition(int flag) const;
    uint16_t word(const uint8_t *p) const { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
    int current_page() const;

    Qsfp cfg_;
    std::array<uint8_t, 128> lower_{};
    std::array<uint8_t, 128> page00_{};
    std::array<uint8_t, 128> page03_{};
    bool in_reset_ = true;
    bool booted_ = false;
    bool stuck_ = false;
    std::optional<Clock::time_point> boot_at_;
    uint8_t pointer_ = 0;
    int glitch_page_ = 0, glitch_offset_ = -1, glitch_reads_ = 0;
    uint8_t glitch_mask_ = 0;
};

}  // namespace vboard
