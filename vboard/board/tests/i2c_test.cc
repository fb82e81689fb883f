// /dev/i2c-N: the i2c-dev ioctls through FUSE and the SFF-8636 modules behind them.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern "C" {
#include <i2c/smbus.h>
}

#include "fixture.h"

namespace vboard::test {
namespace {

constexpr int kPort = 5;  // bus 14, bit 4 of port_1_8_*
const std::string kBus = "/dev/i2c-14";

// One module's management interface, as a daemon opens it.
class Adapter {
  public:
    explicit Adapter(const std::string &dev, int addr = 0x50) {
        fd_ = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ >= 0 && ioctl(fd_, I2C_SLAVE_FORCE, addr) < 0) err_ = errno;
        if (fd_ < 0) err_ = errno;
    }
    ~Adapter() {
        if (fd_ >= 0) ::close(fd_);
    }
    int err() const { return err_; }
    int read(uint8_t reg) { return i2c_smbus_read_byte_data(fd_, reg); }
    int write(uint8_t reg, uint8_t v) { return i2c_smbus_write_byte_data(fd_, reg, v); }

  private:
    int fd_ = -1;
    int err_ = 0;
};

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

class I2c : public BoardTest {
  protected:
    // Out of reset and selected, as the presence poll leaves a new module.
    void release_and_select() {
        ASSERT_EQ(write_once(kCpld2 + "port_1_8_rst", std::string("10\0", 3)), 0);
        ASSERT_EQ(write_once(kCpld2 + "port_1_8_modsel", std::string("ef\0", 3)), 0);
    }
};

TEST_F(I2c, BootedModuleIsReadyAndInterruptsUntilByteSixIsRead) {
    board().qsfp(kPort, Qsfp::with_power_class(3)).start();
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_present"), "ef\n");
    release_and_select();
    Adapter a(kBus);
    ASSERT_EQ(a.err(), 0);
    EXPECT_EQ(a.read(2), 0x00);  // Data_Not_Ready 0, IntL asserted
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), "ef\n");
    EXPECT_EQ(a.read(6), 0x01);
    EXPECT_EQ(a.read(6), 0x00);  // latched flags clear when read
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), "ff\n");
    EXPECT_EQ(a.read(2), 0x02);
}

TEST_F(I2c, PageSelectShowsUpperPages) {
    board().qsfp(kPort, Qsfp::with_power_class(6)).start();
    release_and_select();
    Adapter a(kBus);
    EXPECT_EQ(a.read(129), 0xc2);  // class 6: bits 1-0 = 10, bits 7-6 = 11
    ASSERT_EQ(a.write(127, 3), 0);
    EXPECT_EQ(a.read(127), 3);
    EXPECT_EQ(a.read(242), 0x00);
    ASSERT_EQ(a.write(242, 0xff), 0);
    EXPECT_EQ(a.read(242), 0xff);
    EXPECT_EQ(board().qsfp_byte(kPort, 3, 242), 0xff);
    ASSERT_EQ(a.write(127, 0), 0);
    EXPECT_EQ(a.read(129), 0xc2);
}

TEST_F(I2c, ResetLosesPowerControlAndMasks) {
    board().qsfp(kPort, Qsfp{}).start();
    release_and_select();
    {
        Adapter a(kBus);
        ASSERT_EQ(a.write(93, 0x05), 0);
        ASSERT_EQ(a.write(100, 0xff), 0);
        EXPECT_EQ(a.read(93), 0x05);
    }
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_rst", std::string("0\0\0", 3)), 0);
    EXPECT_EQ(Adapter(kBus).read(93), -ENXIO);  // in reset: no answer
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_rst", std::string("10\0", 3)), 0);
    Adapter a(kBus);
    EXPECT_EQ(a.read(93), 0x00);
    EXPECT_EQ(a.read(100), 0x00);
}

TEST_F(I2c, OnlyAPresentSelectedModuleAtItsAddressAnswers) {
    Qsfp picky;
    picky.nack_reg = 102;
    board().qsfp(kPort, picky).start();
    EXPECT_EQ(Adapter(kBus).read(0), -ENXIO);  // in reset, deselected
    release_and_select();
    EXPECT_EQ(Adapter(kBus).read(0), 0x11);
    EXPECT_EQ(Adapter(kBus, 0x51).read(0), -ENXIO);
    EXPECT_EQ(Adapter(kBus).write(102, 0xff), -ENXIO);
    EXPECT_EQ(Adapter("/dev/i2c-15").read(0), -ENXIO);  // empty cage
    EXPECT_EQ(Adapter(kBus, 0x80).err(), EINVAL);
    board().qsfp_remove(kPort);
    EXPECT_EQ(Adapter(kBus).read(0), -ENXIO);
}

TEST_F(I2c, ReadyDelayHoldsDataNotReadyThenInterrupts) {
    Qsfp slow;
    slow.ready_delay_ms = 200;
    board().qsfp(kPort, slow).start();
    ASSERT_EQ(write_once("/sys/firmware/acpi/interrupts/gpe47", std::string("enable\n\0\0\0", 10)),
              0);
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_irq_msk", std::string("10\0", 3)), 0);
    release_and_select();
    Adapter a(kBus);
    EXPECT_EQ(a.read(2) & 0x01, 0x01);
    EXPECT_EQ(board().gpe_count(0x47), 0u);
    EXPECT_TRUE(wait_until([&] { return board().gpe_count(0x47) == 1; }));
    EXPECT_EQ(a.read(2) & 0x01, 0x00);
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), "ef\n");
}

TEST_F(I2c, NeverReadyModuleInterruptsWithDataNotReady) {
    Qsfp stuck;
    stuck.never_ready = true;
    board().qsfp(kPort, stuck).start();
    release_and_select();
    EXPECT_EQ(Adapter(kBus).read(2), 0x01);  // interrupting, not ready
}

// The reads and mask writes a daemon's interrupt handler makes clear a
// healthy module's IntL (BootedModuleIsReady...); a stuck one stays asserted.
TEST_F(I2c, StuckModuleKeepsIntLWhateverIsReadOrMasked) {
    Qsfp stuck;
    stuck.stuck_intl = true;
    board().qsfp(kPort, stuck).start();
    release_and_select();
    Adapter a(kBus);
    ASSERT_EQ(a.err(), 0);
    for (int reg = 3; reg <= 21; ++reg) ASSERT_GE(a.read(static_cast<uint8_t>(reg)), 0) << reg;
    EXPECT_EQ(a.read(6), 0x00);  // the latched flags did clear
    EXPECT_EQ(a.read(2), 0x00);  // ready, IntL asserted
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), "ef\n");
    for (int reg = 100; reg <= 106; ++reg) ASSERT_EQ(a.write(static_cast<uint8_t>(reg), 0xff), 0);
    ASSERT_EQ(a.write(127, 3), 0);
    for (int reg = 242; reg <= 251; ++reg) ASSERT_EQ(a.write(static_cast<uint8_t>(reg), 0xff), 0);
    EXPECT_EQ(a.read(2), 0x00);
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), "ef\n");
    board().qsfp_stuck(kPort, false);
    EXPECT_EQ(a.read(2), 0x02);
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), "ff\n");
}

TEST_F(I2c, UnmodifiedI2cToolsWork) {
    board().qsfp(kPort, Qsfp::with_power_class(2)).start();
    release_and_select();
    EXPECT_EQ(run("i2cget -f -y 14 0x50 129"), "0x40\n");
    EXPECT_EQ(run("i2cset -f -y 14 0x50 93 0x01"), "");
    EXPECT_EQ(board().qsfp_byte(kPort, 0, 93), 0x01);
    EXPECT_EQ(run("i2cget -f -y 15 0x50 0"), "Error: Read failed\n");
    std::string funcs = run("i2cdetect -F 14");
    EXPECT_NE(funcs.find("SMBus Read Byte                  yes"), std::string::npos) << funcs;
}

}  // namespace
}  // namespace vboard::test
