// Injected faults, each as the daemon would meet it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

extern "C" {
#include <i2c/smbus.h>
}

#include "fixture.h"

namespace vboard::test {
namespace {

std::set<std::string> names(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Everything a descriptor yields, read in small pieces.
std::string read_all(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buf[1000];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    return out;
}

using Faults = BoardTest;

TEST_F(Faults, MissingHidesAttributesAndWholeDevices) {
    board().trays_all_good().start();
    const std::string fan7 = kDev + "3-0023/hwmon/hwmon1/fan1_input";
    EXPECT_EQ(read_text(fan7), "9600\n");  // looked up, so the kernel caches it
    board().fault(kDev + "3-0023", Fault::missing()).fault(kCpld2 + "brd_type", Fault::missing());
    EXPECT_EQ(open_errno(fan7, O_RDONLY), ENOENT);
    EXPECT_EQ(open_errno(kDev + "3-0023/hwmon", O_RDONLY), ENOENT);
    EXPECT_EQ(open_errno(kCpld2 + "brd_type", O_RDONLY), ENOENT);
    EXPECT_EQ(names(kDev).count("3-0023"), 0u);
    EXPECT_EQ(names(kDev).count("3-0020"), 1u);
    board().clear_fault(kDev + "3-0023");
    EXPECT_EQ(read_text(fan7), "9600\n");
}

TEST_F(Faults, MissingAdapterNode) {
    board().start();
    board().fault("/dev/i2c-41", Fault::missing());
    EXPECT_EQ(open_errno("/dev/i2c-41", O_RDWR), ENOENT);
    EXPECT_EQ(open_errno("/dev/i2c-40", O_RDWR), 0);
}

TEST_F(Faults, ReadAndWriteFailWithTheChosenErrno) {
    board().start();
    board().fault(kCpld2 + "fan_tray1_6_present", Fault::read_error(EIO));
    board().fault(kCpld2 + "fan_led", Fault::write_error(ETIMEDOUT));
    std::string out;
    EXPECT_EQ(read_once(kCpld2 + "fan_tray1_6_present", out), EIO);
    EXPECT_EQ(write_once(kCpld2 + "fan_led", std::string("2\0\0\0", 4)), ETIMEDOUT);
    EXPECT_EQ(read_text(kCpld2 + "fan_led"), "0\n");  // the store never happened
    auto j = board().journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].result, -ETIMEDOUT);
}

TEST_F(Faults, RawTextIsReadVerbatim) {
    board().start();
    const std::string attr = kCpld2 + "psu_en_status_fld";
    for (const std::string &raw :
         {std::string("zz\n"), std::string(), std::string("-5\n"), std::string(10000, '7')}) {
        board().fault(attr, Fault::raw(raw));
        EXPECT_EQ(read_all(attr), raw) << raw.size() << " bytes";
    }
    board().clear_fault(attr);
    EXPECT_EQ(read_text(attr), "cc\n");
}

TEST_F(Faults, AdapterTransfersFailWithTheChosenErrno) {
    board().qsfp(1, Qsfp{}).start();
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_rst", "1"), 0);
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_modsel", "fe"), 0);
    board().fault("/dev/i2c-10", Fault::read_error(EREMOTEIO));
    int fd = ::open("/dev/i2c-10", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x50), 0);
    EXPECT_EQ(i2c_smbus_read_byte_data(fd, 0), -EREMOTEIO);
    EXPECT_EQ(i2c_smbus_write_byte_data(fd, 93, 1), 0);
    ::close(fd);
    auto j = board().journal();
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[j.size() - 2].result, -EREMOTEIO);
    EXPECT_EQ(j.back().result, 0);
}

}  // namespace
}  // namespace vboard::test
