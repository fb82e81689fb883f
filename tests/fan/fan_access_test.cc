// The fan table's paths, the hardware and cache accessors and the board-type rule.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include "fan_files.h"
#include "fan_reset.h"
#include "kel_fan_serv_data.h"
#include "kel_fan_serv_init.h"

namespace fan_test {
namespace {

const char *const kFieldFmts[] = {"fan%d_fault", "fan%d_fault_mask", "pwm%d", "pwm%d_enable",
                                  "fan%d_input"};

const char *field(int row, int f) {
    kel_fan_serv_item &r = kel_fan_serv_data[row];
    const char *fields[] = {r.fault_attr, r.fault_mask_attr, r.pwm_attr, r.pwm_enable_attr,
                            r.input_attr};
    return fields[f];
}

using FanAccess = FanFiles;

TEST_F(FanAccess, PathsResolveIntoTheLastHwmonInstanceOfEachController) {
    board();
    EXPECT_GE(kel_fan_serv_file_path_rename(), 0);
    for (int row = 0; row < 12; row++)
        for (int f = 0; f < 5; f++) EXPECT_EQ(field(row, f), fan_attr(row, kFieldFmts[f]));
    // Module 3 is the first of the second controller: its local fans 1 and 2.
    ASSERT_EQ(kel_fan_serv_fan_pwm_set(3, 254), 0);
    EXPECT_EQ(get(kHwmon2 + "/pwm1"), "254");
    EXPECT_EQ(get(kHwmon2 + "/pwm2"), "254");
    EXPECT_EQ(get(kHwmon1 + "/pwm1"), "x");
    EXPECT_EQ(get(kHwmon2 + "/pwm3"), "x");
    EXPECT_EQ(step_lines(), Lines{});
}

TEST_F(FanAccess, PathThatDoesNotFitItsFieldIsAnErrorNotACut) {
    board();
    sb().remove(kHwmon1);
    // "<dir>/hwmon123456789/fan1_fault" fits in 64 bytes, "..._fault_mask" needs 65.
    sb().write_file(KEL_FAN_CTRL1_HWMON "/hwmon123456789/fan1_fault", "0\n");
    EXPECT_EQ(kel_fan_serv_file_path_rename(), -ENAMETOOLONG);
    EXPECT_STREQ(kel_fan_serv_data[0].fault_attr, KEL_FAN_CTRL1_HWMON "/hwmon123456789/fan1_fault");
    EXPECT_STREQ(kel_fan_serv_data[0].fault_mask_attr, "fan1_fault_mask");
    EXPECT_STREQ(kel_fan_serv_data[0].pwm_attr, "pwm1");
}

struct PairCase {
    const char *name;
    int (*set)(unsigned, int);
    const char *fmt;
};

// Module 4 owns rows 8 and 9: local fans 3 and 4 of the second controller.
TEST_F(FanAccess, PairWritesStopAtTheModulesFirstFailingFan) {
    board();
    ASSERT_GE(kel_fan_serv_file_path_rename(), 0);
    const PairCase cases[] = {{"pwm", kel_fan_serv_fan_pwm_set, "pwm%d"},
                              {"pwm_enable", kel_fan_serv_fan_pwm_enable_set, "pwm%d_enable"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sb().remove(fan_attr(8, c.fmt));
        EXPECT_EQ(c.set(4, 1), -ENOENT);
        EXPECT_EQ(get(fan_attr(9, c.fmt)), "x");  // not attempted
        EXPECT_EQ(step_lines(), Lines{"12 Failed to open " + fan_attr(8, c.fmt) +
                                      " (No such file or directory)\n"});

        put(fan_attr(8, c.fmt), "x");
        sb().remove(fan_attr(9, c.fmt));
        EXPECT_EQ(c.set(4, 1), -ENOENT);
        EXPECT_EQ(get(fan_attr(8, c.fmt)), "1");
        step_lines();
    }
}

TEST_F(FanAccess, ReadAccessorsPassValuesThroughAndKeepOutOnFailure) {
    board(3, 1, 0x3e);
    ASSERT_GE(kel_fan_serv_file_path_rename(), 0);
    put(fan_attr(11, "fan%d_fault"), "2\n");
    put(fan_attr(7, "fan%d_input"), "481\n");
    put(KEL_FAN_TYPE(6), "0x1\n");
    int32_t v = -1;
    EXPECT_EQ(kel_fan_serv_fan_present_get(&v), 0);
    EXPECT_EQ(v, 0x3e);  // tray 1 occupied, trays 2 to 6 empty
    EXPECT_EQ(kel_fan_serv_fan_board_type_get(&v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(kel_fan_serv_module_type_get(5, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(kel_fan_serv_fan_intr_get(11, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(kel_fan_serv_fan_input_get(7, &v), 0);
    EXPECT_EQ(v, 481);

    sb().remove(fan_attr(7, "fan%d_input"));
    v = -7;
    EXPECT_EQ(kel_fan_serv_fan_input_get(7, &v), -ENOENT);
    EXPECT_EQ(v, -7);
}

TEST_F(FanAccess, LedAndMaskWritesGoToTheirAttributes) {
    board();
    ASSERT_GE(kel_fan_serv_file_path_rename(), 0);
    EXPECT_EQ(kel_fan_serv_fan_module_led_set(5, 2), 0);
    EXPECT_EQ(get(KEL_FAN_TRAY_LED(6)), "2");
    EXPECT_EQ(get(KEL_FAN_TRAY_LED(5)), "x");
    EXPECT_EQ(kel_fan_serv_fan_panel_led_set(1), 0);
    EXPECT_EQ(get(KEL_FAN_LED), "1");
    EXPECT_EQ(kel_fan_serv_fan_mask_set(7, 1), 0);
    EXPECT_EQ(get(fan_attr(7, "fan%d_fault_mask")), "1");
    EXPECT_EQ(get(fan_attr(6, "fan%d_fault_mask")), "x");
}

// A module past the sixth or a fan past the twelfth is refused, as the PSU
// accessors refuse a third PSU: nothing is read or written, caches stay.
TEST_F(FanAccess, AccessorsRefuseModulesAndFansBeyondTheBoard) {
    board();
    ASSERT_GE(kel_fan_serv_file_path_rename(), 0);
    int32_t v = -5;
    EXPECT_EQ(kel_fan_serv_fan_module_led_set(6, 1), -EINVAL);
    EXPECT_EQ(kel_fan_serv_fan_pwm_set(6, 1), -EINVAL);
    EXPECT_EQ(kel_fan_serv_fan_pwm_enable_set(6, 1), -EINVAL);
    EXPECT_EQ(kel_fan_serv_module_type_get(6, &v), -EINVAL);
    EXPECT_EQ(kel_fan_serv_fan_mask_set(12, 1), -EINVAL);
    EXPECT_EQ(kel_fan_serv_fan_intr_get(12, &v), -EINVAL);
    EXPECT_EQ(kel_fan_serv_fan_input_get(12, &v), -EINVAL);
    EXPECT_EQ(v, -5);
    kel_fan_serv_cache_update(6, 1, 1);
    kel_fan_serv_cache_module_cache_retry_set(6, 9);
    int32_t status = -3, type = -3, count = -3;
    kel_fan_serv_cache_module_cache_get(6, &status, &type);
    kel_fan_serv_cache_module_cache_retry_get(6, &count);
    EXPECT_EQ(status, -3);
    EXPECT_EQ(type, -3);
    EXPECT_EQ(count, -3);
    EXPECT_EQ(step_lines(), Lines{});
}

// The rules need no files, only the service's state as loaded.
class FanRules : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kel_fan_serv_test_reset(), 0); }
};

TEST_F(FanRules, ModuleTypeMatchesTheBoardsAirflow) {
    struct Case {
        int board, type, result;
    };
    const Case cases[] = {
        {.board = 0, .type = 1, .result = 0},         {.board = 0, .type = 0, .result = -EINVAL},
        {.board = 2, .type = 1, .result = 0},         {.board = 2, .type = 0, .result = -EINVAL},
        {.board = 1, .type = 0, .result = 0},         {.board = 1, .type = 1, .result = -EINVAL},
        {.board = 3, .type = 0, .result = 0},         {.board = 3, .type = 1, .result = -EINVAL},
        {.board = 2, .type = 2, .result = -EINVAL},   {.board = 4, .type = 0, .result = -EINVAL},
        {.board = 4, .type = 1, .result = -EINVAL},   {.board = -1, .type = 0, .result = -EINVAL},
        {.board = -1, .type = -1, .result = -EINVAL},
    };
    for (const auto &c : cases) {
        kel_board_type = c.board;
        EXPECT_EQ(kel_fan_serv_board_type_comp(c.type), c.result)
            << "board " << c.board << " type " << c.type;
    }
}

TEST_F(FanRules, CacheUpdateKeepsTheTypeOnlyForMinusOne) {
    kel_fan_serv_cache_update(2, FAN_STATUS_INSERTED, 1);
    kel_fan_serv_cache_update(2, FAN_STATUS_FAULT, -1);
    int32_t status = -9, type = -9;
    kel_fan_serv_cache_module_cache_get(2, &status, &type);
    EXPECT_EQ(status, FAN_STATUS_FAULT);
    EXPECT_EQ(type, 1);
    kel_fan_serv_cache_update(2, FAN_STATUS_PRESENT, 7);
    kel_fan_serv_cache_module_cache_get(2, &status, &type);
    EXPECT_EQ(status, FAN_STATUS_PRESENT);
    EXPECT_EQ(type, 7);
    kel_fan_serv_cache_module_cache_retry_set(2, 3);
    int32_t retry = -1;
    kel_fan_serv_cache_module_cache_retry_get(2, &retry);
    EXPECT_EQ(retry, 3);
    kel_fan_serv_cache_module_cache_get(1, &status, &type);  // neighbours untouched
    EXPECT_EQ(status, 0);
    EXPECT_EQ(type, 0);
}

}  // namespace
}  // namespace fan_test
