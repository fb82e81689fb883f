// CPLD port-pin writes, cache updates and the port reset, on plain files.
#include <errno.h>
#include <pthread.h>

#include <vector>

#include "kel_sys_serv_common.h"
#include "kel_xcvr_polld.h"
#include "kel_xcvr_servd.h"
#include "xcvr_files.h"

namespace {

using xcvr_test::attr_path;
using xcvr_test::kGroups;
using xcvr_test::kUntouched;
using xcvr_test::pin_text;

class XcvrPin : public xcvr_test::XcvrFiles {
  protected:
    std::vector<std::string> groups(const std::string &suffix) const {
        std::vector<std::string> v;
        for (int g = 0; g < kGroups; g++) v.push_back(attr(g, suffix));
        return v;
    }
};
using XcvrReset = XcvrPin;

const std::string U = kUntouched;

TEST_F(XcvrPin, WritesLowerHexInThreeBytes) {
    const struct {
        uint8_t value;
        std::string bytes;
    } cases[] = {
        {0, pin_text("0")}, {0x0a, pin_text("a")}, {0xf7, pin_text("f7")}, {0xff, pin_text("ff")}};
    for (const auto &c : cases) {
        ASSERT_EQ(kel_xcvr_pin_write(attr_path(0, "rst").c_str(), c.value), 0);
        EXPECT_EQ(attr(0, "rst"), c.bytes) << int(c.value);
    }
}

// kel_xcvr_pin_bmap_write of bmap, or with modify kel_xcvr_pin_bmap_modify from old to bmap.
struct BitmapCase {
    const char *name;
    bool modify = true;
    uint32_t sel, bmap, old = 0;
    int result = 0;
    const char *suffix;
    std::vector<std::string> after;  // the four groups' attribute
};

const BitmapCase kBitmapCases[] = {
    {.name = "reset all",
     .modify = false,
     .sel = XCVR_RESET,
     .bmap = 0,
     .suffix = "rst",
     .after = {pin_text("0"), pin_text("0"), pin_text("0"), pin_text("0")}},
    {.name = "deselect all",
     .modify = false,
     .sel = XCVR_MODSEL,
     .bmap = 0xffffffff,
     .suffix = "modsel",
     .after = {pin_text("ff"), pin_text("ff"), pin_text("ff"), pin_text("ff")}},
    {.name = "select port 1",
     .sel = XCVR_MODSEL,
     .bmap = 0xfffffffe,
     .old = 0xffffffff,
     .suffix = "modsel",
     .after = {pin_text("fe"), U, U, U}},
    {.name = "select port 9",
     .sel = XCVR_MODSEL,
     .bmap = 0xfffffeff,
     .old = 0xffffffff,
     .suffix = "modsel",
     .after = {U, pin_text("fe"), U, U}},
    {.name = "release 1 and 32",
     .sel = XCVR_RESET,
     .bmap = 0x80000001,
     .suffix = "rst",
     .after = {pin_text("1"), U, U, pin_text("80")}},
    {.name = "whole group from new",
     .sel = XCVR_INTR_MSK,
     .bmap = 0x00ef0000,
     .old = 0x00ff0000,
     .suffix = "irq_msk",
     .after = {U, U, pin_text("ef"), U}},
    {.name = "nothing changes",
     .sel = XCVR_MODSEL,
     .bmap = 0x1234,
     .old = 0x1234,
     .suffix = "modsel",
     .after = {U, U, U, U}},
    {.name = "nothing changes, no attribute",
     .sel = XCVR_INIT_DONE,
     .bmap = 5,
     .old = 5,
     .suffix = "rst",
     .after = {U, U, U, U}},
    {.name = "init-done has no attribute",
     .sel = XCVR_INIT_DONE,
     .bmap = 1,
     .result = -EOPNOTSUPP,
     .suffix = "rst",
     .after = {U, U, U, U}},
    {.name = "code 7 has no attribute",
     .modify = false,
     .sel = 7,
     .bmap = 0,
     .result = -EOPNOTSUPP,
     .suffix = "lpmode",
     .after = {U, U, U, U}},
};

TEST_F(XcvrPin, BitmapWritesAndModifications) {
    for (const auto &c : kBitmapCases) {
        SCOPED_TRACE(c.name);
        for (int g = 0; g < kGroups; g++) set_attr(g, c.suffix, U);
        int ret = c.modify ? kel_xcvr_pin_bmap_modify(c.sel, c.bmap, c.old)
                           : kel_xcvr_pin_bmap_write(c.sel, c.bmap);
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(groups(c.suffix), c.after);
    }
}

TEST_F(XcvrPin, WalkStopsAtTheFailedGroup) {
    sb_->remove(attr_path(1, "modsel"));
    EXPECT_EQ(kel_xcvr_pin_bmap_write(XCVR_MODSEL, 0xffffffff), -ENOENT);
    EXPECT_EQ(attr(0, "modsel"), pin_text("ff"));
    EXPECT_EQ(attr(2, "modsel"), U);
    EXPECT_EQ(attr(3, "modsel"), U);
    EXPECT_TRUE(log().wait_for(
        "Failed to open " + attr_path(1, "modsel") + " (No such file or directory)\n", 12));
    EXPECT_EQ(kel_sys_serv_file_exist(attr_path(1, "modsel").c_str()), 1) << "created";
}

TEST_F(XcvrPin, RefusedWriteIsReported) {
    refuse_writes(0, "lpmode");
    EXPECT_EQ(kel_xcvr_pin_write(attr_path(0, "lpmode").c_str(), 0xff), -ENOSPC);
    EXPECT_TRUE(log().wait_for(
        "Failed to write " + attr_path(0, "lpmode") + " (No space left on device)\n", 12));
}

// An update changes the cache only together with its attribute.
TEST_F(XcvrPin, CacheUpdateFollowsTheWrite) {
    ASSERT_EQ(kel_xcvr_data_update(XCVR_INTR_MSK, 1u << 4, -1), 0);
    EXPECT_EQ(attr(0, "irq_msk"), pin_text("10"));
    EXPECT_EQ(kel_xcvr_intr_msk_cache_bmap, 1u << 4);

    refuse_writes(0, "irq_msk");
    EXPECT_EQ(kel_xcvr_data_update(XCVR_INTR_MSK, 1u << 4, 0), -ENOSPC);
    EXPECT_EQ(kel_xcvr_intr_msk_cache_bmap, 1u << 4);
    EXPECT_TRUE(kel_xcvr_data_lock.try_lock()) << "lock left held";
    kel_xcvr_data_lock.unlock();

    // No attribute behind init-done: stored without a write.
    ASSERT_EQ(kel_xcvr_data_update(XCVR_INIT_DONE, 0x3, -1), 0);
    EXPECT_EQ(kel_xcvr_init_done_cache_bmap, 0x3u);
}

TEST_F(XcvrReset, HoldsAndReleasesLeavingDeselected) {
    const uint32_t ports = (1u << 2) | (1u << 11);  // ports 3 and 12
    kel_xcvr_reset_cache_bmap = ports | (1u << 0);
    kel_xcvr_modsel_cache_bmap = ~(ports | (1u << 0));
    ASSERT_EQ(kel_xcvr_reset(ports), 0);
    EXPECT_EQ(groups("rst"), (std::vector<std::string>{pin_text("5"), pin_text("8"), U, U}));
    EXPECT_EQ(groups("modsel"), (std::vector<std::string>{pin_text("fe"), pin_text("ff"), U, U}));
    EXPECT_EQ(kel_xcvr_reset_cache_bmap, ports | 1u);
    EXPECT_EQ(kel_xcvr_modsel_cache_bmap, ~1u);
    EXPECT_TRUE(log().wait_for("Transceiver is reset, port 3,12 .\n", 12));
}

TEST_F(XcvrReset, EmptySetDoesNothing) {
    EXPECT_EQ(kel_xcvr_reset(0), 0);
    EXPECT_EQ(groups("rst"), (std::vector<std::string>{U, U, U, U}));
    EXPECT_EQ(groups("modsel"), (std::vector<std::string>{U, U, U, U}));
}

TEST_F(XcvrReset, FailedWriteKeepsTheCaches) {
    kel_xcvr_reset_cache_bmap = 0x1;
    kel_xcvr_modsel_cache_bmap = ~0x1u;
    refuse_writes(0, "modsel");
    EXPECT_EQ(kel_xcvr_reset(0x1), -1);
    EXPECT_EQ(kel_xcvr_reset_cache_bmap, 0x1u);
    EXPECT_EQ(kel_xcvr_modsel_cache_bmap, ~0x1u);
    EXPECT_TRUE(kel_xcvr_data_lock.try_lock()) << "lock left held";
    kel_xcvr_data_lock.unlock();
    EXPECT_TRUE(log().wait_for(
        "Failed to write " + attr_path(0, "modsel") + " (No space left on device)\n", 12));
    EXPECT_EQ(log().count("Transceiver is reset, port 1 .\n"), 0u);
}

}  // namespace
