// What one access costs through the mount: an attribute open+read+close, and
// an SMBus byte through the ioctl path (with and without the daemon's
// open/address/close around it). Reported, and bounded loosely.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

extern "C" {
#include <i2c/smbus.h>
}

#include "fixture.h"

namespace vboard::test {
namespace {

constexpr int kRounds = 2000;

template <class F>
double micros_per_call(F f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f();
    std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
    return d.count() / kRounds;
}

using Measure = BoardTest;

TEST_F(Measure, AttributeReadAndSmbusByte) {
    board().qsfp(1, Qsfp{}).start();
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_rst", "1"), 0);
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_modsel", "fe"), 0);
    const std::string attr = kCpld2 + "port_1_8_present";
    double attr_us = micros_per_call([&] { ASSERT_EQ(read_text(attr), "fe\n"); });

    int fd = ::open("/dev/i2c-10", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x50), 0);
    double byte_us = micros_per_call([&] { ASSERT_EQ(i2c_smbus_read_byte_data(fd, 0), 0x11); });
    ::close(fd);
    double access_us = micros_per_call([&] {
        int f = ::open("/dev/i2c-10", O_RDWR | O_CLOEXEC);
        ASSERT_EQ(ioctl(f, I2C_SLAVE_FORCE, 0x50), 0);
        ASSERT_EQ(i2c_smbus_read_byte_data(f, 0), 0x11);
        ::close(f);
    });
    printf(
        "attribute open+read+close: %.1f us\nSMBus byte on a held descriptor: %.1f us\n"
        "SMBus byte with open, I2C_SLAVE_FORCE and close: %.1f us\n",
        attr_us, byte_us, access_us);
    RecordProperty("attribute_us", std::to_string(attr_us));
    RecordProperty("smbus_byte_us", std::to_string(byte_us));
    RecordProperty("smbus_access_us", std::to_string(access_us));
    // Generous: sanitizers and a loaded machine are many times slower.
    EXPECT_LT(attr_us, 5000.0);
    EXPECT_LT(access_us, 5000.0);
}

}  // namespace
}  // namespace vboard::test
