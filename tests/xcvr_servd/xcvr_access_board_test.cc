// Module access over i2c-dev against a module of the virtual board.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "kel_board_paths.h"
#include "kel_xcvr_access.h"
#include "kel_xcvr_polld.h"
#include "xcvr_journal.h"

namespace {

using xcvr_test::port_journal;

constexpr int kPort = 5;
constexpr uint8_t kBus = kPort + 9;

// A module in port 5, released from reset and selected, its boot done.
class XcvrAccessBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_ = std::make_unique<vboard::Sandbox>();
        board_ = std::make_unique<vboard::Board>(*sb_);
        vboard::Qsfp module = vboard::Qsfp::with_power_class(6);
        if (nack_) module.nack_reg = *nack_;
        board_->qsfp(kPort, module).start();
        ASSERT_EQ(kel_xcvr_pin_write(KEL_PORT_1_8 "rst", 0x10), 0);
        ASSERT_EQ(kel_xcvr_pin_write(KEL_PORT_1_8 "modsel", 0xef), 0);
        board_->clear_journal();
    }
    std::vector<std::string> transfers() const { return port_journal(*board_, {kBus}); }
    vboard::Syslog &log() { return sb_->syslog(); }

    std::optional<uint8_t> nack_;
    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
};

class XcvrAccessNack : public XcvrAccessBoard {
  protected:
    void SetUp() override {
        nack_ = 102;
        XcvrAccessBoard::SetUp();
    }
};

TEST_F(XcvrAccessBoard, ItemsReadTheirByteAndBits) {
    board_->qsfp_byte_set(kPort, 0, 93, 0xfd);
    uint8_t v = 0xff;
    ASSERT_EQ(kel_xcvr_read(kBus, kel_xcvr_addr, XCVR_DATA_NOT_READY, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(kel_xcvr_read(kBus, kel_xcvr_addr, XCVR_POWER_CTRL, &v), 0);
    EXPECT_EQ(v, 0x05);
    ASSERT_EQ(kel_xcvr_read(kBus, kel_xcvr_addr, XCVR_EXT_IDENTIFIER, &v), 0);
    uint8_t pc = 0;
    kel_xcvr_check_power_class(v, &pc);
    EXPECT_EQ(pc, 6);
    EXPECT_EQ(transfers(),
              (std::vector<std::string>{"i2c14 r2", "i2c14 r93", "i2c14 w127=00", "i2c14 r129"}));
}

TEST_F(XcvrAccessBoard, InterruptMaskingWritesThirteenBytesInOrder) {
    ASSERT_EQ(kel_xcvr_intr_mask(kBus, kel_xcvr_addr), 0);
    std::vector<std::string> expected = {"i2c14 w127=00"};
    for (int reg = 100; reg <= 104; reg++)
        expected.push_back("i2c14 w" + std::to_string(reg) + "=ff");
    expected.push_back("i2c14 w127=03");
    for (int reg = 242; reg <= 247; reg++)
        expected.push_back("i2c14 w" + std::to_string(reg) + "=ff");
    EXPECT_EQ(transfers(), expected);
    for (int reg = 100; reg <= 104; reg++) EXPECT_EQ(board_->qsfp_byte(kPort, 0, reg), 0xff);
    for (int reg = 242; reg <= 247; reg++) EXPECT_EQ(board_->qsfp_byte(kPort, 3, reg), 0xff);
}

TEST_F(XcvrAccessNack, MaskingStopsAtTheRefusedByte) {
    EXPECT_EQ(kel_xcvr_intr_mask(kBus, kel_xcvr_addr), -ENXIO);
    EXPECT_EQ(transfers(), (std::vector<std::string>{"i2c14 w127=00", "i2c14 w100=ff",
                                                     "i2c14 w101=ff", "i2c14 w102=ff !6"}));
    EXPECT_TRUE(log().wait_for(
        "[kel_xcvr_i2c_write] could not write register 0x66: No such device or address\n", 15));
}

TEST_F(XcvrAccessBoard, FailedReadLeavesTheValue) {
    ASSERT_EQ(kel_xcvr_pin_write(KEL_PORT_1_8 "modsel", 0xff), 0);  // deselected: no answer
    uint8_t v = 0x5a;
    EXPECT_EQ(kel_xcvr_read(kBus, kel_xcvr_addr, XCVR_DATA_NOT_READY, &v), -ENXIO);
    EXPECT_EQ(v, 0x5a);
    EXPECT_TRUE(log().wait_for(
        "[kel_xcvr_i2c_read] could not read register 0x2: No such device or address\n", 15));
    EXPECT_EQ(
        log().count("[kel_xcvr_i2c_read] could not read register 0x2: No such device or address\n",
                    12),
        0u);
}

}  // namespace
