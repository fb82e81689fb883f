// The journal: writes, transfers and script runs in the order they happened.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

extern "C" {
#include <i2c/smbus.h>
}

#include "fixture.h"

namespace vboard::test {
namespace {

using Journal = BoardTest;
using Kind = JournalEntry::Kind;

TEST_F(Journal, RecordsEverythingInOrder) {
    board().qsfp(32, Qsfp{}).start();
    const std::string cpld3 = kDev + "1-0033/";
    ASSERT_EQ(write_once(cpld3 + "port_25_32_rst", std::string("80\0", 3)), 0);
    ASSERT_EQ(write_once(cpld3 + "port_25_32_modsel", std::string("7f\0", 3)), 0);
    int fd = ::open("/dev/i2c-41", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x50), 0);
    ASSERT_EQ(i2c_smbus_write_byte_data(fd, 93, 0x07), 0);
    ASSERT_EQ(i2c_smbus_read_byte_data(fd, 93), 0x07);
    ::close(fd);
    ASSERT_EQ(system("/etc/init.d/fan-ctrld start"), 0);
    ASSERT_EQ(system("/etc/init.d/fan-ctrld stop"), 0);

    auto j = board().journal();
    ASSERT_EQ(j.size(), 6u);
    EXPECT_EQ(j[0].kind, Kind::kWrite);
    EXPECT_EQ(j[0].path, cpld3 + "port_25_32_rst");
    EXPECT_EQ(j[1].path, cpld3 + "port_25_32_modsel");
    EXPECT_EQ(j[2].kind, Kind::kI2cWrite);
    EXPECT_EQ(j[2].path, "/dev/i2c-41");
    EXPECT_EQ(j[2].bus, 41);
    EXPECT_EQ(j[2].addr, 0x50);
    EXPECT_EQ(j[2].reg, 93);
    EXPECT_EQ(j[2].value, 0x07);
    EXPECT_EQ(j[3].kind, Kind::kI2cRead);
    EXPECT_EQ(j[3].value, 0x07);
    EXPECT_EQ(j[4].kind, Kind::kScript);
    EXPECT_EQ(j[4].path, "/etc/init.d/fan-ctrld");
    EXPECT_EQ(j[4].bytes, "start");
    EXPECT_EQ(j[5].bytes, "stop");
}

TEST_F(Journal, WaitSeesAnEntryFromAnotherProcess) {
    board().start();
    pid_t pid = sb().spawn({"/bin/sh", "-c", "/etc/init.d/fan-ctrld start"});
    EXPECT_TRUE(board().wait_journal(
        [](const JournalEntry &e) { return e.kind == Kind::kScript && e.bytes == "start"; }));
    EXPECT_EQ(sb().wait_exit(pid), 0);
    EXPECT_FALSE(
        board().wait_journal([](const JournalEntry &e) { return e.bytes == "stop"; }, Millis(50)));
    board().clear_journal();
    EXPECT_TRUE(board().journal().empty());
}

}  // namespace
}  // namespace vboard::test
