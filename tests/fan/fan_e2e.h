// kel_irq_sysd on the virtual board, seen through its fan writes, the
// fan-control runs and its fan log lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_launcher.h"
#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace fan_test {

using Events = std::vector<std::string>;

inline constexpr vboard::Millis kLong{12000};

class FanE2e : public ::testing::Test {
  public:
    // Board type 1, no PSU (keeps the PSU part quiet), six good trays of type 0.
    void SetUp() override;

    vboard::Board &board() { return *board_; }
    vboard::Sandbox &sb() { return *sb_; }
    vboard::Syslog &log() { return sb_->syslog(); }

    // Mounts the board and learns its hwmon instance directories.
    void start_board();
    // Path of a fan's hwmon attribute: fan 1..12, name with %d for the local fan.
    std::string fan_path(int fan, const char *fmt) const;
    // Starts the board if needed and the daemon; the detached daemon's pid.
    pid_t launch();
    // Launches and waits until the panel turned normal (six good trays).
    pid_t launch_normal();

    // The fan writes and fan-control runs so far, in order: "panel 2", "tray3 1",
    // "pwm7 254", "mode7 1", "mask7 1", "script start"; a failed write ends in
    // " !<negated errno>".
    Events events() const;
    bool wait_events(size_t n, const std::string &event, vboard::Millis t = kLong) const;
    // The fan lines of the log as "<priority> <text>".
    std::vector<std::string> fan_lines() const;
    bool wait_line(const std::string &text, vboard::Millis t = kLong) const;

    // What every run starts with: the daemon's LED reset and a complete
    // fan-service start-up.
    static Events reset_events();
    static Events init_events();
    // Both fans of the modules at value.
    static Events pwm_events(const std::vector<int> &modules, int value);
    static std::vector<int> modules(int first, int last);
    static Events concat(std::initializer_list<Events> parts);

  private:
    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<kel_test::Daemon> daemon_;  // ended before the board
    std::string hwmon_[2];
    bool started_ = false;
};

}  // namespace fan_test
