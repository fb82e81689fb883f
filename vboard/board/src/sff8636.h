// One QSFP module's management memory as SFF-8636 lays it out: lower page
// 0-127, upper pages 00h and 03h behind the page select byte 127.
//
// Behaviour kept: Data_Not_Ready (byte 2 bit 0) until the module has booted,
// latched flags (bytes 3-21) that clear when read and assert IntL unless
// masked, volatile control and mask bytes lost in reset. The initialisation
// complete flag (byte 6 bit 0) has no mask, so a module that has booted or was
// told to interrupt asserts IntL until byte 6 is read. A stuck module asserts
// IntL whenever it is out of reset, whatever its flags and masks say.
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

  private:
    uint8_t *upper(int page);
    const uint8_t *upper(int page) const;
    void lose_volatile_state();
    void set_status_bits();

    Qsfp cfg_;
    std::array<uint8_t, 128> lower_{};
    std::array<uint8_t, 128> page00_{};
    std::array<uint8_t, 128> page03_{};
    bool in_reset_ = true;
    bool booted_ = false;
    bool stuck_ = false;
    std::optional<Clock::time_point> boot_at_;
    uint8_t pointer_ = 0;
};

}  // namespace vboard
