// Start-up of the fan service: what each step leaves behind, and where a
// failing step stops it.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>

#include "fan_files.h"
#include "fan_reset.h"
#include "kel_fan_serv_data.h"
#include "kel_fan_serv_init.h"

namespace fan_test {
namespace {

using FanInit = FanFiles;

// Rows whose five fields are full paths, and whether each fan's mask and each
// module's drive were written.
void expect_state(FanFiles &f, int rows_resolved, bool masks, int modules_driven) {
    for (int row = 0; row < 12; row++) {
        bool resolved = row < rows_resolved;
        EXPECT_EQ(std::string(kel_fan_serv_data[row].input_attr),
                  resolved ? f.fan_attr(row, "fan%d_input")
                           : "fan" + std::to_string(row % 6 + 1) + "_input")
            << "row " << row;
    }
    for (int row = 0; row < 12; row++) {
        std::string mask = f.get(f.fan_attr(row, "fan%d_fault_mask"));
        if (mask != "missing") {
            EXPECT_EQ(mask, masks ? "1" : "x") << "row " << row;
        }
    }
    for (int row = 0; row < 12 && rows_resolved == 12; row++) {
        bool driven = row / 2 < modules_driven;
        std::string mode = f.get(f.fan_attr(row, "pwm%d_enable"));
        if (mode != "missing") {
            EXPECT_EQ(mode, driven ? "1" : "x") << "row " << row;
        }
        EXPECT_EQ(f.get(f.fan_attr(row, "pwm%d")), driven ? "255" : "x") << "row " << row;
    }
}

TEST_F(FanInit, EveryFanMaskedAndUnderManualControlAtFullDuty) {
    board(1);
    queue();
    mqd_t q = -1;
    ASSERT_EQ(kel_fan_serv_init(kQueue, &q), 0) << log().dump();
    EXPECT_NE(q, static_cast<mqd_t>(-1));
    expect_state(*this, 12, true, 6);
    EXPECT_EQ(kel_fan_init_done.load(), 1);
    EXPECT_EQ(kel_board_type, 1);
    for (unsigned m = 0; m < 6; m++) {
        kel_fan_test_module cached = kel_fan_serv_test_module(m);
        EXPECT_EQ(cached.status, FAN_STATUS_INIT);
        EXPECT_EQ(cached.retry, 0);
        EXPECT_EQ(cached.type, 0);
    }
    EXPECT_EQ(step_lines(), Lines{});
    EXPECT_EQ(get(KEL_FAN_TRAY_LED(1)), "x");
    EXPECT_EQ(get(KEL_FAN_LED), "x");
}

class FanInitBoardType : public FanFiles,
                         public ::testing::WithParamInterface<std::array<int, 2>> {};

TEST_P(FanInitBoardType, CachedTypeIsTheOneTheBoardExpects) {
    auto [brd, expected] = GetParam();
    board(brd);
    queue();
    mqd_t q;
    ASSERT_EQ(kel_fan_serv_init(kQueue, &q), 0) << log().dump();
    for (unsigned m = 0; m < 6; m++)
        EXPECT_EQ(kel_fan_serv_test_module(m).type, expected) << "module " << m;
}

INSTANTIATE_TEST_SUITE_P(Boards, FanInitBoardType,
                         ::testing::Values(std::array{0, 1}, std::array{1, 0}, std::array{2, 1},
                                           std::array{3, 0}));

// What a failing step leaves: rows resolved, fault masks written, modules driven.
struct FailCase {
    const char *name;
    std::function<void(FanFiles &)> arrange;
    int result;
    int rows_resolved = 0;
    bool masks = false;
    int modules_driven = 0;
    std::string warning;
};

void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class FanInitFails : public FanFiles, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FanInitFails, StopsAtTheFailingStepAndKeepsWhatWasDone) {
    const FailCase &c = GetParam();
    board(1);
    queue();
    c.arrange(*this);
    mqd_t q = 12345;
    EXPECT_EQ(kel_fan_serv_init(kQueue, &q), c.result);
    EXPECT_EQ(q, 12345);
    EXPECT_EQ(kel_fan_init_done.load(), 0);
    expect_state(*this, c.rows_resolved, c.masks, c.modules_driven);
    EXPECT_EQ(step_lines(), Lines{"12 " + c.warning});
    EXPECT_EQ(get(KEL_FAN_LED), "x");
}

const FailCase kFailCases[] = {
    {.name = "BrdTypeUnreadable",
     .arrange = [](FanFiles &f) { f.sb().remove(KEL_BRD_TYPE); },
     .result = -ENOENT,
     .warning = "Failed to open " KEL_BRD_TYPE " (No such file or directory)\n"},
    {.name = "BoardType4",
     .arrange = [](FanFiles &f) { f.put(KEL_BRD_TYPE, "4\n"); },
     .result = -EINVAL,
     .warning = "Can't identify board_type.\n"},
    {.name = "Controller0023Missing",
     .arrange = [](FanFiles &f) { f.sb().remove(KEL_I2C_DEVICES "/3-0023"); },
     .result = -ENOENT,
     .rows_resolved = 6,
     .warning = "Failed to scandir " KEL_FAN_CTRL2_HWMON " (No such file or directory)\n"},
    {.name = "HwmonDirEmpty",
     .arrange =
         [](FanFiles &f) {
             f.sb().remove(kHwmon1);
             f.sb().make_dir(KEL_FAN_CTRL1_HWMON);
         },
     .result = -ENXIO,
     .warning = "Failed to find folder hwmon (No such file or directory)\n"},
    {.name = "QueueMissing",
     .arrange = [](FanFiles &) { mq_unlink(kQueue); },
     .result = -ENOENT,
     .rows_resolved = 12,
     .masks = true,
     .warning = "Failed to open message queue /sys_fan_alert_mq (No such file or directory)\n"},
    {.name = "PwmModeModule2FirstFan",
     .arrange = [](FanFiles &f) { f.sb().remove(f.fan_attr(4, "pwm%d_enable")); },
     .result = -ENOENT,
     .rows_resolved = 12,
     .masks = true,
     .modules_driven = 2,
     .warning = "Failed to open " + kHwmon1 + "/pwm5_enable (No such file or directory)\n"},
};

INSTANTIATE_TEST_SUITE_P(Steps, FanInitFails, ::testing::ValuesIn(kFailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Caches no start-up step would leave.
constexpr kel_fan_test_module kStale{.status = 9, .type = 7, .retry = 8};

// An unreadable board type stops start-up before the caches are touched.
TEST_F(FanInit, UnreadableBoardTypeLeavesTheCachesAlone) {
    board(2);
    queue();
    sb().remove(KEL_BRD_TYPE);
    for (unsigned m = 0; m < 6; m++) kel_fan_serv_test_module_set(m, kStale);
    mqd_t q;
    EXPECT_EQ(kel_fan_serv_init(kQueue, &q), -ENOENT);
    for (unsigned m = 0; m < 6; m++) EXPECT_EQ(kel_fan_serv_test_module(m), kStale) << m;
    EXPECT_EQ(kel_board_type, 0);
}

// Board type 4 is found while module 0 is handled: its status and count are
// already set, its type and the other modules are not.
TEST_F(FanInit, UnknownBoardTypeStopsAtModule0) {
    board(4);
    queue();
    for (unsigned m = 0; m < 6; m++) kel_fan_serv_test_module_set(m, kStale);
    mqd_t q;
    EXPECT_EQ(kel_fan_serv_init(kQueue, &q), -EINVAL);
    EXPECT_EQ(kel_fan_serv_test_module(0),
              (kel_fan_test_module{.status = FAN_STATUS_INIT, .type = kStale.type, .retry = 0}));
    for (unsigned m = 1; m < 6; m++) EXPECT_EQ(kel_fan_serv_test_module(m), kStale) << m;
    EXPECT_EQ(step_lines(), Lines{"12 Can't identify board_type.\n"});
}

// A failure on module 2's second fan leaves its first fan in manual mode, its
// duty unwritten, and the later modules alone.
TEST_F(FanInit, PwmModeFailingOnSecondFanOfModule2) {
    board(1);
    queue();
    sb().remove(fan_attr(5, "pwm%d_enable"));
    mqd_t q;
    EXPECT_EQ(kel_fan_serv_init(kQueue, &q), -ENOENT);
    EXPECT_EQ(get(fan_attr(4, "pwm%d_enable")), "1");
    EXPECT_EQ(get(fan_attr(4, "pwm%d")), "x");
    EXPECT_EQ(get(fan_attr(3, "pwm%d")), "255");
    for (int row = 6; row < 12; row++) EXPECT_EQ(get(fan_attr(row, "pwm%d_enable")), "x");
    EXPECT_EQ(kel_fan_init_done.load(), 0);
}

}  // namespace
}  // namespace fan_test
