// Driver plug-in through new_device, path resolution and identification.
#include <errno.h>
#include <string.h>

#include "psu_test_util.h"

namespace {

using psu_test::kWarn;
using psu_test::LogEntry;

class PsuDriver : public psu_test::PsuTest {
  protected:
    std::string field(int index, int item) const {
        return item < PSU_ITEM_NUM ? kel_psu_serv_data[index].item_path[item]
                                   : kel_psu_serv_data[index].type_path;
    }
    // The eleven fields after resolution under entry, items first, model last.
    static std::vector<std::string> resolved(int index, const std::string &entry) {
        std::vector<std::string> out;
        std::string dir = std::string(psu_test::hwmon_dir(index)) + "/" + entry + "/";
        for (const char *name : psu_test::kItemNames) out.push_back(dir + name);
        out.push_back(dir + "mfr_model");
        return out;
    }
    std::vector<std::string> fields(int index) const {
        std::vector<std::string> out;
        for (int item = 0; item <= PSU_ITEM_NUM; item++) out.push_back(field(index, item));
        return out;
    }
};

TEST_F(PsuDriver, PluginWritesNewDeviceText) {
    struct Case {
        int index;
        const char *text;
    };
    for (const Case c :
         {Case{.index = 0, .text = "fse000 88"}, Case{.index = 1, .text = "fse000 89"}}) {
        sb().write_file(KEL_PSU_NEW_DEVICE, "");
        // No driver answers on plain files: the write happens, the resolution fails.
        EXPECT_LT(kel_psu_serv_driver_plugin(c.index), 0);
        std::string expected(64, '\0');
        memcpy(expected.data(), c.text, strlen(c.text));
        EXPECT_EQ(sb().read_file(KEL_PSU_NEW_DEVICE), expected) << c.index;
        EXPECT_EQ(kel_psu_driver_init[c.index], 1);
        EXPECT_STREQ(kel_psu_serv_data[c.index].item_path[0], "vout_ov_fault");
        EXPECT_STREQ(kel_psu_serv_data[c.index].type_path, "mfr_model");
    }
}

TEST_F(PsuDriver, PluginUsesAnExistingInstance) {
    make_hwmon(1, "FSE048-180G", "hwmon7");
    // No new_device attribute at all: a write would fail.
    EXPECT_GE(kel_psu_serv_driver_plugin(1), 0);
    EXPECT_EQ(kel_psu_driver_init[1], 1);
    EXPECT_EQ(fields(1), resolved(1, "hwmon7"));
    EXPECT_STREQ(kel_psu_serv_data[0].item_path[0], "vout_ov_fault");
}

TEST_F(PsuDriver, FailedNewDeviceWriteLeavesFlagClear) {
    EXPECT_EQ(kel_psu_serv_driver_plugin(0), -ENOENT);
    EXPECT_EQ(kel_psu_driver_init[0], 0);
}

// With a long hwmon entry name the third item no longer fits its 64-byte field:
// the items before it are resolved, it and everything after stay bare names.
TEST_F(PsuDriver, ResolutionStopsAtFirstPathThatDoesNotFit) {
    make_hwmon(0, "FSE048-180G", "hwmon123456789");
    EXPECT_EQ(kel_psu_serv_driver_plugin(0), -ENAMETOOLONG);
    std::vector<std::string> expected = resolved(0, "hwmon123456789");
    for (int item = 2; item < PSU_ITEM_NUM; item++) expected[item] = psu_test::kItemNames[item];
    expected[PSU_ITEM_NUM] = "mfr_model";
    EXPECT_EQ(fields(0), expected);
}

TEST_F(PsuDriver, StartupPluginFollowsPowerBits) {
    struct Case {
        int word;
        bool hwmon[PSU_NUM];  // instances present (they accumulate from case to case)
        bool new_device;      // the bus attribute exists
        bool ok;
        int32_t flags[PSU_NUM];
    };
    using psu_test::status_word;
    const Case cases[] = {
        // PSU 0 fails (no new_device attribute): PSU 1 is not tried.
        {.word = status_word(false, false, false, false),
         .hwmon = {false, true},
         .new_device = false,
         .ok = false,
         .flags = {0, 0}},
        {.word = status_word(false, true, false, true),
         .hwmon = {false, true},
         .new_device = true,
         .ok = true,
         .flags = {0, 0}},
        {.word = status_word(false, true, false, false),
         .hwmon = {false, true},
         .new_device = true,
         .ok = true,
         .flags = {0, 1}},
        // Presence is not consulted: an absent slot with power is plugged in.
        {.word = status_word(true, false, false, false),
         .hwmon = {true, true},
         .new_device = true,
         .ok = true,
         .flags = {1, 1}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(kel_psu_serv_test_reset(), 0);
        set_word(c.word);
        for (int i = 0; i < PSU_NUM; i++)
            if (c.hwmon[i]) make_hwmon(i, "FSE048-180G");
        if (c.new_device) sb().write_file(KEL_PSU_NEW_DEVICE, "");
        int ret = kel_psu_serv_driver_init();
        EXPECT_EQ(ret >= 0, c.ok) << "word " << c.word << " result " << ret;
        EXPECT_EQ(kel_psu_driver_init[0], c.flags[0]) << "word " << c.word;
        EXPECT_EQ(kel_psu_driver_init[1], c.flags[1]) << "word " << c.word;
        if (c.new_device) {
            EXPECT_EQ(sb().read_file(KEL_PSU_NEW_DEVICE), "") << "word " << c.word;
        }
    }
}

TEST_F(PsuDriver, StartupPluginNeedsTheStatusWord) {
    EXPECT_EQ(kel_psu_serv_driver_init(), -ENOENT);
    EXPECT_EQ(kel_psu_driver_init[0], 0);
}

TEST_F(PsuDriver, TypeFromFirstElevenCharacters) {
    struct Case {
        const char *text;
        int result;
        int32_t type;
    };
    // 77: the type before the call, kept on failure.
    const Case cases[] = {
        {.text = "FSE047-180G\n", .result = 0, .type = 0},
        {.text = "FSE048-180G", .result = 0, .type = 1},
        {.text = "FSE050-180G\n", .result = 0, .type = 2},
        {.text = "FSE049-180G\n", .result = 0, .type = 3},
        {.text = "FSE049-180G-R02\n", .result = 0, .type = 3},
        {.text = "FSE051-180G\n", .result = -EINVAL, .type = 77},
        {.text = "FSE04\n", .result = -EINVAL, .type = 77},
        {.text = "fse048-180g\n", .result = -EINVAL, .type = 77},
        {.text = "", .result = -EINVAL, .type = 77},
    };
    snprintf(kel_psu_serv_data[0].type_path, KEL_SYS_SERV_PATH_MAX, "/run/psu/mfr_model");
    for (const Case &c : cases) {
        sb().write_file("/run/psu/mfr_model", c.text);
        int32_t type = 77;
        EXPECT_EQ(kel_psu_serv_type_get(0, &type), c.result) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        std::vector<LogEntry> expected;
        if (c.result != 0)
            expected.push_back({kWarn, "[kel_psu_serv_type_get] can't find type data"});
        EXPECT_EQ(logged_until_marker(), expected) << c.text;
    }
    sb().remove("/run/psu/mfr_model");
    int32_t type = 77;
    EXPECT_EQ(kel_psu_serv_type_get(0, &type), -ENOENT);
    EXPECT_EQ(type, 77);
}

TEST_F(PsuDriver, BoardTypeAndTypeLog) {
    sb().write_file(KEL_BRD_TYPE, "0x1\n");
    int32_t board = 77;
    ASSERT_EQ(kel_psu_serv_board_type_get(&board), 0);
    EXPECT_EQ(board, 1);
    kel_psu_board_type = board;
    EXPECT_EQ(kel_psu_serv_board_type_comp(1), 0);
    EXPECT_EQ(kel_psu_serv_board_type_comp(0), -EINVAL);
    logged_until_marker();
    kel_psu_serv_type_log(0, 1);
    kel_psu_serv_type_log(0, 0);
    kel_psu_serv_type_log(1, 3);
    EXPECT_EQ(logged_until_marker(),
              (std::vector<LogEntry>{{kWarn, "The psu 1 type was wrong\n"},
                                     {kWarn, "The psu 2 type was wrong\n"}}));
}

}  // namespace
