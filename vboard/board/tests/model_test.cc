// The model on its own: no FUSE, no namespaces, a clock of our own.
#include "model.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "text.h"

namespace vboard {
namespace {

TEST(Text, ParsesAsAKernelStoreDoes) {
    struct {
        std::string in;
        int base;
        int result;
        int value;
    } cases[] = {
        {std::string("1\0\0\0", 4), 10, 0, 1},
        {"42\n", 10, 0, 42},
        {"-5", 10, 0, -5},
        {"+7", 10, 0, 7},
        {"fe", 16, 0, 0xfe},
        {"0x1F\n", 16, 0, 31},
        {std::string("a\0", 2), 16, 0, 10},
        {"", 10, -EINVAL, 0},
        {" 1", 10, -EINVAL, 0},
        {"1 ", 10, -EINVAL, 0},
        {"0x10", 10, -EINVAL, 0},
        {"g", 16, -EINVAL, 0},
        {"99999999999", 10, -ERANGE, 0},
    };
    for (const auto &c : cases) {
        int v = 0;
        EXPECT_EQ(text::parse_int(c.in, c.base, v), c.result) << "'" << c.in << "'";
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << "'" << c.in << "'";
        }
    }
}

const std::string kEnable("enable\n\0\0\0", 10);
const std::string kDisable("disable\n\0\0", 10);
const std::string kGpe01 = "/sys/firmware/acpi/interrupts/gpe01";
const std::string kGpe47 = "/sys/firmware/acpi/interrupts/gpe47";
const std::string kCpld2 = "/sys/bus/i2c/devices/1-0032/";

class BoardModel : public ::testing::Test {
  protected:
    BoardModel() {
        m.set_clock([this] { return now; });
        m.set_gpe_sink([this](int gpe) { raised.push_back(gpe); });
    }
    void advance(int ms) {
        now += std::chrono::milliseconds(ms);
        m.settle();
    }
    Model m;
    Clock::time_point now{};
    std::vector<int> raised;
};

// The daemon's cycle: enable, event, disable, silence the source, enable again.
TEST_F(BoardModel, SystemGpeRaisesOnEachRiseOfItsCondition) {
    ASSERT_EQ(m.write(kCpld2 + "usb_fault_msk", "1"), 0);
    ASSERT_EQ(m.write(kGpe01, kEnable), 0);
    EXPECT_TRUE(raised.empty());
    m.source("usb_fault", true);
    EXPECT_EQ(raised, std::vector<int>{0x01});
    ASSERT_EQ(m.write(kGpe01, kDisable), 0);
    ASSERT_EQ(m.write(kCpld2 + "usb_fault_msk", "0"), 0);
    ASSERT_EQ(m.write(kGpe01, kEnable), 0);
    EXPECT_EQ(raised.size(), 1u);  // the source still asserts, but is silenced
    ASSERT_EQ(m.write(kGpe01, kDisable), 0);
    ASSERT_EQ(m.write(kCpld2 + "usb_fault_msk", "1"), 0);
    ASSERT_EQ(m.write(kGpe01, kEnable), 0);
    EXPECT_EQ(raised.size(), 2u);
}

TEST_F(BoardModel, PortGpeNeedsTheInterruptLetThrough) {
    Qsfp slow;
    slow.ready_delay_ms = 100;
    m.qsfp(3, slow);
    ASSERT_EQ(m.write(kGpe47, kEnable), 0);
    ASSERT_EQ(m.write(kCpld2 + "port_1_8_rst", "4"), 0);
    EXPECT_EQ(m.next_deadline(), now + std::chrono::milliseconds(100));
    advance(99);
    EXPECT_EQ(m.qsfp_byte(3, 0, 2) & 1, 1);
    advance(1);
    EXPECT_EQ(m.qsfp_byte(3, 0, 2) & 1, 0);
    EXPECT_TRUE(raised.empty());  // irq_msk 0 masks the port
    EXPECT_EQ(m.attr(kCpld2 + "port_1_8_irq_status"), "fb\n");
    ASSERT_EQ(m.write(kCpld2 + "port_1_8_irq_msk", "4"), 0);
    EXPECT_EQ(raised, std::vector<int>{0x47});
}

TEST_F(BoardModel, ModuleInterruptClearsWhenByteSixIsRead) {
    m.qsfp(17, Qsfp{});
    ASSERT_EQ(m.write("/sys/bus/i2c/devices/1-0033/port_17_24_rst", "1"), 0);
    ASSERT_EQ(m.write("/sys/bus/i2c/devices/1-0033/port_17_24_modsel", "fe"), 0);
    SmbusXfer x;
    x.command = 6;
    ASSERT_EQ(m.smbus(26, 0x50, x), 0);
    EXPECT_EQ(x.data, 0x01);
    EXPECT_EQ(m.attr("/sys/bus/i2c/devices/1-0033/port_17_24_irq_status"), "ff\n");
    m.qsfp_interrupt(17);
    EXPECT_EQ(m.attr("/sys/bus/i2c/devices/1-0033/port_17_24_irq_status"), "fe\n");
    EXPECT_EQ(m.journal().back().kind, JournalEntry::Kind::kI2cRead);
}

// A module whose IntL no read or mask clears. It boots later than any test
// runs, so no initialisation flag asserts IntL beside the fault.
class StuckModule : public BoardModel {
  protected:
    static Qsfp stuck() {
        Qsfp q;
        q.stuck_intl = true;
        q.ready_delay_ms = 60000;
        return q;
    }
    std::string irq_status() { return m.attr(kCpld2 + "port_1_8_irq_status"); }
    std::string dump_line(int port) {
        std::string d = m.dump(), head = "qsfp " + std::to_string(port) + " ";
        size_t at = d.find(head);
        return at == std::string::npos ? "" : d.substr(at, d.find('\n', at) - at);
    }
};

TEST_F(StuckModule, PortGpeRisesEachTimeItIsEnabledWhileTheLineIsLetThrough) {
    const std::string cpld3 = "/sys/bus/i2c/devices/1-0033/";
    struct {
        int port;
        std::string lines, bit, gpe_file;
        int gpe;
    } cases[] = {
        {5, kCpld2 + "port_1_8_", "10", kGpe47, 0x47},
        {20, cpld3 + "port_17_24_", "8", "/sys/firmware/acpi/interrupts/gpe02", 0x02},
    };
    for (const auto &c : cases) {
        raised.clear();
        m.qsfp(c.port, stuck());
        ASSERT_EQ(m.write(c.lines + "rst", c.bit), 0);
        ASSERT_EQ(m.write(c.gpe_file, kEnable), 0);
        EXPECT_TRUE(raised.empty()) << c.port;  // irq_msk 0 masks the port
        ASSERT_EQ(m.write(c.gpe_file, kDisable), 0);
        ASSERT_EQ(m.write(c.lines + "irq_msk", c.bit), 0);
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(m.write(c.gpe_file, kEnable), 0);
            ASSERT_EQ(m.write(c.gpe_file, kDisable), 0);
        }
        EXPECT_EQ(raised, std::vector<int>(3, c.gpe)) << c.port;
    }
}

TEST_F(StuckModule, HeldInResetItIsQuietReleasedItIsStuckAgain) {
    m.qsfp(5, stuck());
    EXPECT_EQ(dump_line(5), "qsfp 5 class 1 reset stuck page 0 byte93 00");
    struct {
        const char *rst, *irq_status, *line;
    } steps[] = {
        {"10", "ef\n", "qsfp 5 class 1 not-ready intl stuck page 0 byte93 00"},
        {"0", "ff\n", "qsfp 5 class 1 reset stuck page 0 byte93 00"},
        {"10", "ef\n", "qsfp 5 class 1 not-ready intl stuck page 0 byte93 00"},
    };
    for (const auto &s : steps) {
        ASSERT_EQ(m.write(kCpld2 + "port_1_8_rst", s.rst), 0);
        EXPECT_EQ(irq_status(), s.irq_status) << "rst " << s.rst;
        EXPECT_EQ(dump_line(5), s.line) << "rst " << s.rst;
    }
}

TEST_F(StuckModule, ClearedOrReplacedTheModuleIsQuiet) {
    m.qsfp(5, stuck());
    ASSERT_EQ(m.write(kCpld2 + "port_1_8_rst", "10"), 0);
    m.qsfp_stuck(5, false);
    EXPECT_EQ(irq_status(), "ff\n");
    EXPECT_EQ(dump_line(5), "qsfp 5 class 1 not-ready page 0 byte93 00");
    m.qsfp_stuck(5, true);
    EXPECT_EQ(irq_status(), "ef\n");
    m.qsfp_remove(5);
    Qsfp fresh;
    fresh.ready_delay_ms = 60000;
    m.qsfp(5, fresh);  // released at once: the cage's rst bit is still 1
    EXPECT_EQ(irq_status(), "ff\n");
    EXPECT_EQ(dump_line(5), "qsfp 5 class 1 not-ready page 0 byte93 00");
    EXPECT_THROW(m.qsfp_stuck(6, true), std::invalid_argument);
}

TEST_F(BoardModel, PsuStatusWordFollowsPresenceAndPower) {
    struct {
        Psu ps1, ps2;
        const char *word;
    } cases[] = {
        {Psu::normal(), Psu::normal(), "0\n"},  {Psu::unpowered(), Psu::normal(), "40\n"},
        {Psu::absent(), Psu::normal(), "c0\n"}, {Psu::normal(), Psu::unpowered(), "4\n"},
        {Psu::absent(), Psu::absent(), "cc\n"},
    };
    for (const auto &c : cases) {
        m.psu(0, c.ps1);
        m.psu(1, c.ps2);
        EXPECT_EQ(m.attr(kCpld2 + "psu_en_status_fld"), c.word);
    }
}

TEST(Sff8636, ExtendedIdentifierEncodesThePowerClass) {
    const uint8_t expected[] = {0x00, 0x40, 0x80, 0xc0, 0xc1, 0xc2, 0xc3};
    for (int pc = 1; pc <= 7; ++pc) EXPECT_EQ(Module::ext_identifier(pc), expected[pc - 1]) << pc;
}

TEST_F(BoardModel, PulledTrayReadsNoSpeedAndItsFaultValue) {
    m.tray(4, Tray::good(1));
    m.rotor(9, 7000, 0);
    const std::string hw = "/sys/bus/i2c/devices/3-0023/hwmon/hwmon1/";
    EXPECT_EQ(m.attr(hw + "fan4_input"), "7000\n");
    EXPECT_EQ(m.attr(kCpld2 + "fan_type5"), "1\n");
    m.tray_remove(4);
    m.rotor(9, 7000, 1);
    EXPECT_EQ(m.attr(hw + "fan4_input"), "0\n");
    EXPECT_EQ(m.attr(hw + "fan4_fault"), "1\n");
    EXPECT_EQ(m.attr(kCpld2 + "fan_tray1_6_present"), "3f\n");
}

}  // namespace
}  // namespace vboard
