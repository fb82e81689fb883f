// Plain tmpfs files at the fan paths, for unit tests that need no board model:
// the CPLD attributes, both fan controllers' hwmon instances, the fan queue and
// a fan-control stub that records its arguments.
#pragma once

#include <gtest/gtest.h>
#include <mqueue.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kel_board_paths.h"
#include "vboard/sandbox.h"

namespace fan_test {

inline constexpr int kWarn = 12;
inline constexpr int kDebug = 15;
inline constexpr const char *kQueue = "/sys_fan_alert_mq";
inline constexpr const char *kRuns = "/run/fan-ctrld.runs";
// The hwmon instances the kernel named; 3-0023 has two, the last in byte order counts.
inline const std::string kHwmon1 = KEL_FAN_CTRL1_HWMON "/hwmon2";
inline const std::string kHwmon2 = KEL_FAN_CTRL2_HWMON "/hwmon9";

using Lines = std::vector<std::string>;

class FanFiles : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    // Board type, presence register and the attributes of every fan, all healthy.
    void board(int brd_type = 1, int module_type = 0, int present = 0);
    // Path of a fan row's hwmon attribute (row 0..11, name like "pwm%d" with the
    // controller's local fan number substituted).
    static std::string fan_attr(int row, const std::string &fmt);
    // Creates the fan queue as the daemon core does; returns a reading descriptor.
    mqd_t queue();
    // Drains the queue: the messages as (type, index, value) triples.
    std::vector<std::array<int, 3>> drain();

    void put(const std::string &path, const std::string &text) { sb_->write_file(path, text); }
    // An attribute as the fan code left it: the text up to the first NUL or newline,
    // "x" when it was never written (a sentinel put there), "missing" when absent.
    std::string get(const std::string &path) const;
    // Each run of the fan-control stub: its argument and the duty fan 1 had then.
    std::vector<std::string> script_runs() const;
    // Marks every PWM attribute unwritten again.
    void pwm_reset();
    // Board type 1 (modules of type 0 match), the queue, the service initialised,
    // the PWM attributes marked unwritten.
    void service_ready();
    // Logs a marker and waits for it, so every line logged before has arrived.
    void log_sync();
    // Every line logged since the last call, as "<priority> <text>".
    std::vector<std::string> step_lines();
    vboard::Syslog &log() { return sb_->syslog(); }
    vboard::Sandbox &sb() { return *sb_; }

    std::unique_ptr<vboard::Sandbox> sb_;
    mqd_t reader_ = -1;
};

}  // namespace fan_test
