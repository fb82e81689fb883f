// GPE control writes: the 10-byte command field and its failures.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kel_sys_serv_gpe.h"
#include "sandbox_fixture.h"
#include "vboard/sandbox.h"

namespace {

using std::string_literals::operator""s;
constexpr int kWarn = 12;
constexpr const char *kGpe47 = "/sys/firmware/acpi/interrupts/gpe47";

using GpeWriteTest = SandboxTest;

TEST_F(GpeWriteTest, CommandFieldIsTenBytesNulFilled) {
    const std::pair<int32_t, std::string> cases[] = {
        {1, "enable\n\0\0\0"s},      {0, "disable\n\0\0"s},        {255, "disable\n\0\0"s},
        {7, "0\0\0\0\0\0\0\0\0\0"s}, {-1, "0\0\0\0\0\0\0\0\0\0"s},
    };
    for (const auto &[value, field] : cases) {
        sb().write_file(kGpe47, "");
        ASSERT_EQ(kel_sys_serv_gpe_event_write(0x47, value), 0) << value;
        EXPECT_EQ(sb().read_file(kGpe47), field) << value;
    }
    EXPECT_TRUE(sb().syslog().lines().empty()) << sb().syslog().dump();
}

TEST_F(GpeWriteTest, RefusedCommandIsQuietOnlyFor255) {
    // /dev/full refuses every write with ENOSPC, as a driver would refuse a command.
    sb().bind("/dev/full", kGpe47);
    EXPECT_EQ(kel_sys_serv_gpe_event_write(0x47, 255), 0);
    EXPECT_EQ(kel_sys_serv_gpe_event_write(0x47, 1), -ENOSPC);
    EXPECT_EQ(kel_sys_serv_gpe_event_write(0x47, 0), -ENOSPC);
    const std::string msg =
        "Failed to write /sys/firmware/acpi/interrupts/gpe47 (No space left on device)\n";
    auto &log = sb().syslog();
    ASSERT_TRUE(vboard::wait_until([&] { return log.count(msg, kWarn) == 2; })) << log.dump();
    EXPECT_EQ(log.lines().size(), 2u) << log.dump();
}

TEST_F(GpeWriteTest, MissingControlFileFailsForEveryValue) {
    for (int32_t value : {1, 0, 255}) {
        EXPECT_EQ(kel_sys_serv_gpe_event_write(0x02, value), -ENOENT) << value;
    }
    const std::string msg =
        "Failed to open /sys/firmware/acpi/interrupts/gpe02 (No such file or directory)\n";
    auto &log = sb().syslog();
    EXPECT_TRUE(vboard::wait_until([&] { return log.count(msg, kWarn) == 3; })) << log.dump();
}

}  // namespace
