// Helpers of the PSU library tests: a sandbox with plain files at the board's
// paths, hwmon trees of the two PSU driver instances and syslog snapshots.
#pragma once

#include <gtest/gtest.h>
#include <mqueue.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "kel_board_paths.h"
#include "kel_psu_serv.h"
#include "msq_release.h"
#include "psu_reset.h"
#include "vboard/sandbox.h"

namespace psu_test {

inline constexpr int kWarn = LOG_USER | LOG_WARNING;  // 12
inline constexpr int kDebug = LOG_USER | LOG_DEBUG;   // 15
inline constexpr const char *kQueue = "/sys_psu_mq";

inline const char *const kItemNames[PSU_ITEM_NUM] = {
    "vout_ov_fault", "vout_uv_fault",  "curr2_crit_alarm", "curr2_max_alarm", "ot_fault",
    "ot_warning",    "vin_uv_warning", "vin_uv_fault",     "fan1_fault",      "fan1_alarm"};

inline const char *hwmon_dir(int index) {
    return index == 0 ? KEL_PSU1_HWMON : KEL_PSU2_HWMON;
}

// PSU status word: bits 7/6 PS1 absent/unpowered, 3/2 PS2.
inline int status_word(bool ps1_absent, bool ps1_no_power, bool ps2_absent, bool ps2_no_power) {
    return (ps1_absent << 7) | (ps1_no_power << 6) | (ps2_absent << 3) | (ps2_no_power << 2);
}

struct LogEntry {
    int priority;
    std::string text;
    bool operator==(const LogEntry &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const LogEntry &e) {
    return os << "<" << e.priority << "> \"" << e.text << "\"";
}

class PsuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        ASSERT_EQ(kel_psu_serv_test_reset(), 0);
        sb_ = std::make_unique<vboard::Sandbox>();
        kel_test::msq_release_all();
    }
    void TearDown() override {
        if (sb_) kel_test::msq_release_all();
    }

    vboard::Sandbox &sb() { return *sb_; }

    void set_word(int word) {
        char text[16];
        snprintf(text, sizeof(text), "0x%x\n", word);
        sb().write_file(KEL_PSU_EN_STATUS_FLD, text);
    }

    // A driver instance of PSU index with hwmon entry `entry`, its model and items.
    void make_hwmon(int index, const std::string &model, const std::string &entry = "hwmon3") {
        std::string dir = std::string(hwmon_dir(index)) + "/" + entry + "/";
        sb().write_file(dir + "mfr_model", model + "\n");
        for (const char *name : kItemNames) sb().write_file(dir + name, "0\n");
    }

    void set_item(int index, int item, const std::string &value) {
        sb().write_file(std::string(hwmon_dir(index)) + "/hwmon3/" + kItemNames[item], value);
    }

    // Every line logged from now until a marker, which is logged last and dropped.
    std::vector<LogEntry> logged_until_marker() {
        std::string marker = "psu-test-marker " + std::to_string(++markers_);
        syslog(LOG_USER | LOG_INFO, "%s", marker.c_str());
        EXPECT_TRUE(sb().syslog().wait_for(marker)) << sb().syslog().dump();
        std::vector<LogEntry> out;
        for (const auto &l : sb().syslog().lines()) {
            if (l.text == marker) break;
            if (l.text.rfind("psu-test-marker", 0) != 0) out.push_back({l.priority, l.text});
        }
        sb().syslog().clear();
        return out;
    }

    // Creates the PSU queue as the daemon's start-up does.
    mqd_t make_queue(long depth = 64, const char *name = kQueue) {
        mq_unlink(name);
        mq_attr attr{};
        attr.mq_maxmsg = depth;
        attr.mq_msgsize = 32;
        mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666, &attr);
        EXPECT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
        return q;
    }

  private:
    std::unique_ptr<vboard::Sandbox> sb_;
    int markers_ = 0;
};

}  // namespace psu_test
