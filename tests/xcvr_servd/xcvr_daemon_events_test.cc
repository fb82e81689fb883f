// kel_xcvr_servd end to end: insertion, interrupts, module set-up and reset,
// removal, and the messages of the main thread.
#include <errno.h>

#include "kel_board_paths.h"
#include "xcvr_daemon.h"

namespace {

using xcvr_test::find_entry;
using xcvr_test::setup_pass;
using xcvr_test::setup_transfers;
using xcvr_test::XcvrDaemon;

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The journal from the first entry equal to what on, or empty.
std::vector<std::string> from(const std::vector<std::string> &j, const std::string &what) {
    int i = find_entry(j, what);
    return i < 0 ? std::vector<std::string>{} : std::vector<std::string>(j.begin() + i, j.end());
}

TEST_F(XcvrDaemon, InsertedModuleIsReleasedAndSetUp) {
    ASSERT_TRUE(start());
    board().clear_journal();
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    EXPECT_EQ(journal({14}),
              concat({{"port_1_8_rst=10", "port_1_8_modsel=ef", "port_1_8_irq_msk=ef"},
                      setup_transfers(14, 0x01),
                      {"port_1_8_irq_msk=ff"}}));
    EXPECT_TRUE(logged("Interrupt port 5 arrivals.\n", 15));
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x01);
    EXPECT_EQ(log().count("Transceiver is reset, port 5 .\n"), 0u);
}

TEST_F(XcvrDaemon, PowerClassChoosesThePowerMode) {
    const struct {
        int port, power_class;
        uint8_t mode;
    } cases[] = {{.port = 5, .power_class = 1, .mode = 0x07},
                 {.port = 6, .power_class = 3, .mode = 0x01},
                 {.port = 7, .power_class = 6, .mode = 0x05}};
    ASSERT_TRUE(start());
    for (const auto &c : cases) board().qsfp(c.port, vboard::Qsfp::with_power_class(c.power_class));
    for (const auto &c : cases) ASSERT_TRUE(wait_setup(c.port)) << c.port;
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    for (const auto &c : cases) {
        EXPECT_EQ(board().qsfp_byte(c.port, 0, 93), c.mode) << c.port;
        EXPECT_EQ(transfers({c.port + 9}), setup_transfers(c.port + 9, c.mode)) << c.port;
    }
}

// A module that is not ready or whose set-up fails is reset; its next
// interrupt starts over.
struct SetupFailure {
    const char *name;
    vboard::Qsfp module;
    std::string message;
    std::vector<std::string> transfers;  // of the first pass
    friend void PrintTo(const SetupFailure &c, std::ostream *os) { *os << c.name; }
};

class XcvrSetupFailure : public XcvrDaemon, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(XcvrSetupFailure, ResetsThePort) {
    const SetupFailure &c = GetParam();
    ASSERT_TRUE(start());
    board().qsfp(5, c.module);
    ASSERT_TRUE(logged(c.message, 15));
    ASSERT_TRUE(logged("Transceiver is reset, port 5 .\n", 12));
    ASSERT_TRUE(wait_after("port_1_8_irq_msk=ef", "port_1_8_irq_msk=ff"));
    std::vector<std::string> j = from(journal({14}), "port_1_8_irq_msk=ef");
    std::vector<std::string> expected = concat(
        {{"port_1_8_irq_msk=ef"},
         c.transfers,
         {"port_1_8_rst=0", "port_1_8_modsel=ff", "port_1_8_rst=10", "port_1_8_irq_msk=ff"}});
    ASSERT_GE(j.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(j.begin(), j.begin() + expected.size()), expected);
    EXPECT_EQ(log().count(setup_pass(5)), 0u);
}

vboard::Qsfp nacking(uint8_t reg) {
    vboard::Qsfp q = vboard::Qsfp::with_power_class(3);
    q.nack_reg = reg;
    return q;
}

vboard::Qsfp never_ready() {
    vboard::Qsfp q = vboard::Qsfp::with_power_class(3);
    q.never_ready = true;
    return q;
}

const std::string kSetupFail = "Port 5 transceiver is ready by DataNotReady bit, but setup fail\n";

INSTANTIATE_TEST_SUITE_P(
    Daemon, XcvrSetupFailure,
    ::testing::Values(SetupFailure{"NotReady",
                                   never_ready(),
                                   "Port 5 transceiver is not ready and re-init\n",
                                   {"i2c14 r2"}},
                      SetupFailure{"NotReadyUnreadable", nacking(2), kSetupFail, {"i2c14 r2 !6"}},
                      SetupFailure{"MaskRefused",
                                   nacking(102),
                                   kSetupFail,
                                   {"i2c14 r2", "i2c14 r6", "i2c14 w127=00", "i2c14 w100=ff",
                                    "i2c14 w101=ff", "i2c14 w102=ff !6"}}),
    [](const ::testing::TestParamInfo<SetupFailure> &info) { return info.param.name; });

// Swapped between two polls: the presence bit never changes, but the new
// module has lost the power setting.
TEST_F(XcvrDaemon, ReinsertedModuleIsResetAndSetUpAgain) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    board().clear_journal();
    board().qsfp_remove(5).qsfp(5, vboard::Qsfp::with_power_class(6));
    ASSERT_TRUE(logged("Port 5 transceiver is reset by re-insert\n", 15));
    ASSERT_TRUE(logged("Transceiver is reset, port 5 .\n", 12));
    ASSERT_TRUE(logged("Transceiver interrupt has handled, port 5\n", 15));
    ASSERT_TRUE(wait_setup(5, 2));
    ASSERT_TRUE(wait_entry("port_1_8_modsel=ef"));
    ASSERT_TRUE(vboard::wait_until([&] {
        auto j = journal({14});
        return !j.empty() && j.back() == "port_1_8_irq_msk=ff" && j.size() > 10;
    }));
    EXPECT_EQ(journal({14}),
              concat({{"port_1_8_irq_msk=ef", "i2c14 r93", "i2c14 r6", "port_1_8_rst=0",
                       "port_1_8_modsel=ff", "port_1_8_rst=10", "port_1_8_irq_msk=ff",
                       // the reset module boots and interrupts: a new port again
                       "port_1_8_irq_msk=ef", "port_1_8_modsel=ef"},
                      setup_transfers(14, 0x05),
                      {"port_1_8_irq_msk=ff"}}));
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x05);
}

// Port 6 holds a module that never finishes booting, so it raises no interrupt
// of its own: the message below is the only one.
TEST_F(XcvrDaemon, NewPortsFirstThenDonePorts) {
    vboard::Qsfp booting = vboard::Qsfp::with_power_class(3);
    booting.ready_delay_ms = 600000;
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3)).qsfp(6, booting);
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    log().clear();
    board().clear_journal();
    post((1u << 4) | (1u << 5));
    ASSERT_TRUE(logged("Transceiver interrupt has handled, port 5\n", 15));
    EXPECT_EQ(journal(),
              (std::vector<std::string>{"i2c15 r2", "port_1_8_rst=10", "port_1_8_modsel=ef",
                                        "port_1_8_rst=30", "i2c14 r93", "i2c14 r6"}));
    std::vector<std::string> texts;
    for (const auto &l : log().lines()) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Port 6 transceiver is not ready and re-init\n",
                                               "Transceiver is reset, port 6 .\n",
                                               "Transceiver interrupt has handled, port 5\n"}));
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x01);
}

TEST_F(XcvrDaemon, EmptyMessageTouchesNothing) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    board().clear_journal();
    log().clear();
    post(0);
    post(1u << 4);  // a done port, to see the first message handled
    ASSERT_TRUE(logged("Transceiver interrupt has handled, port 5\n", 15));
    // The done port's set-up is in force; its latched flags are read away.
    EXPECT_EQ(journal(), (std::vector<std::string>{"i2c14 r93", "i2c14 r6"}));
    EXPECT_EQ(log().lines().size(), 1u) << log().dump();
}

TEST_F(XcvrDaemon, RemovalHoldsTheCageAndForgetsTheSetUp) {
    ASSERT_TRUE(start());
    board().qsfp(1, vboard::Qsfp::with_power_class(2));
    ASSERT_TRUE(wait_setup(1));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    board().clear_journal();
    board().qsfp_remove(1);
    ASSERT_TRUE(wait_entry("port_1_8_modsel=ff"));
    EXPECT_EQ(writes(), (std::vector<std::string>{"port_1_8_rst=0", "port_1_8_modsel=ff"}));
    // Inserted again: set up as a new module, not taken for a re-inserted one.
    board().qsfp(1, vboard::Qsfp::with_power_class(2));
    ASSERT_TRUE(wait_setup(1, 2));
    EXPECT_EQ(log().count("Port 1 transceiver is reset by re-insert\n"), 0u);
}

TEST_F(XcvrDaemon, UpperHalfInterruptComesOnItsOwnGpe) {
    ASSERT_TRUE(start());
    board().qsfp(24, vboard::Qsfp::with_power_class(4));
    ASSERT_TRUE(wait_setup(24));
    ASSERT_TRUE(wait_attr(KEL_PORT_17_24 "irq_msk", "ff\n"));
    EXPECT_TRUE(logged("Interrupt port 24 arrivals.\n", 15));
    std::vector<std::string> j = from(journal({33}), "port_17_24_irq_msk=7f");
    EXPECT_EQ(
        j,
        concat({{"port_17_24_irq_msk=7f"}, setup_transfers(33, 0x01), {"port_17_24_irq_msk=ff"}}));
    EXPECT_EQ(board().qsfp_byte(24, 0, 93), 0x01);
    bool gpe02 = false;
    for (const auto &e : board().journal())
        gpe02 = gpe02 || e.path == "/sys/firmware/acpi/interrupts/gpe02";
    EXPECT_TRUE(gpe02);
}

TEST_F(XcvrDaemon, UnknownInterruptIsLoggedAndTheGpeEnabledAgain) {
    ASSERT_TRUE(start());
    board().clear_journal();
    board().gpe_event(0x47);
    EXPECT_TRUE(
        logged("Receive unknown interrupt from port1 - port16 "
               "(kel_acpi PNP0C01:00 00000047 00000000)\n",
               12));
    std::vector<std::string> gpe;
    ASSERT_TRUE(vboard::wait_until([&] {
        gpe.clear();
        for (const auto &e : board().journal())
            if (e.path == "/sys/firmware/acpi/interrupts/gpe47")
                gpe.push_back(e.bytes.substr(0, e.bytes.find('\n')));
        return gpe.size() >= 2;
    }));
    EXPECT_EQ(gpe, (std::vector<std::string>{"disable", "enable"}));
    EXPECT_TRUE(writes().empty());
}

}  // namespace
