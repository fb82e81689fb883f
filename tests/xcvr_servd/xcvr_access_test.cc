// Module access without a module: the power-class decode and a missing adapter.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>

#include "kel_xcvr_access.h"
#include "vboard/sandbox.h"

namespace {

TEST(XcvrAccess, PowerClassFromExtendedIdentifier) {
    const struct {
        uint8_t ext_id, power_class;
    } cases[] = {
        {0x00, 1}, {0x40, 2}, {0x80, 3}, {0xc0, 4}, {0x01, 5},
        {0x02, 6}, {0x03, 7}, {0xc2, 6}, {0x41, 5}, {0x3c, 1},
    };
    for (const auto &c : cases) {
        uint8_t pc = 0;
        kel_xcvr_check_power_class(c.ext_id, &pc);
        EXPECT_EQ(pc, c.power_class) << std::hex << int(c.ext_id);
    }
}

// The sandbox's /dev holds no /dev/i2c-41: every operation on port 32 fails.
TEST(XcvrAccess, AbsentAdapterFailsEveryOperation) {
    VBOARD_REQUIRE_SANDBOX();
    vboard::Sandbox sb;
    const uint8_t bus = 41;
    uint8_t value = 0x5a;
    EXPECT_EQ(kel_xcvr_read(bus, kel_xcvr_addr, XCVR_DATA_NOT_READY, &value), -ENOENT);
    EXPECT_EQ(kel_xcvr_read(bus, kel_xcvr_addr, XCVR_EXT_IDENTIFIER, &value), -ENOENT);
    EXPECT_EQ(value, 0x5a);
    EXPECT_EQ(kel_xcvr_intr_mask(bus, kel_xcvr_addr), -ENOENT);
    EXPECT_EQ(kel_xcvr_min_power_class(bus, kel_xcvr_addr), -ENOENT);
    EXPECT_EQ(kel_xcvr_max_power_class(bus, kel_xcvr_addr, 1), -ENOENT);
    const std::string msg =
        "[kel_xcvr_i2c_open] could not open I2C adapter /dev/i2c-41: No such file or directory\n";
    EXPECT_TRUE(sb.syslog().wait_until([&](const std::vector<vboard::LogLine> &lines) {
        size_t n = 0;
        for (const auto &l : lines) n += l.text == msg && l.priority == 15;
        return n == 5;
    })) << sb.syslog().dump();
    EXPECT_EQ(sb.syslog().count(msg, 12), 0u);
}

TEST(XcvrAccess, UnknownItemIsRefused) {
    uint8_t value = 0x5a;
    EXPECT_EQ(kel_xcvr_read(10, kel_xcvr_addr, kel_xcvr_data_list_num, &value), -EINVAL);
    EXPECT_EQ(kel_xcvr_read(10, kel_xcvr_addr, -1, &value), -EINVAL);
    EXPECT_EQ(value, 0x5a);
}

}  // namespace
