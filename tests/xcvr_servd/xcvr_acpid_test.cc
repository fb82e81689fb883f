// kel_xcvr_servd end to end: acpid restarted under the running daemon.
#include "kel_board_paths.h"
#include "xcvr_daemon.h"

namespace {

using xcvr_test::XcvrDaemon;

constexpr int kWarn = 12;

std::string gpe_line(const char *what, const char *gpe) {
    return std::string(what) + " ACPI socket for GPE" + gpe;
}

class XcvrAcpid : public XcvrDaemon {
  protected:
    // Both interrupt threads lost acpid at least `times` times and are back. A
    // thread may connect once more to an acpid still going down and lose it
    // again; each loss has its one warning and its one line when it is over.
    bool reconnected(size_t times) {
        for (const char *gpe : {"47", "02"}) {
            const std::string lost = gpe_line("Lost", gpe) + ", reconnecting\n";
            const std::string back = gpe_line("Reconnected", gpe) + "\n";
            bool ok = log().wait_until([&](const std::vector<vboard::LogLine> &) {
                size_t n = log().count(lost, kWarn);
                return n >= times && log().count(back, kWarn) == n;
            });
            if (!ok) return false;
        }
        return sb_->wait_acpid_clients(2);
    }
    void restart_acpid() {
        sb_->stop_acpid();
        sb_->start_acpid();
    }
    // Nothing but the reconnection happened to the daemon.
    void expect_untouched() {
        for (const char *gpe : {"47", "02"})
            EXPECT_EQ(
                log().count(gpe_line("Failed to receive", gpe) + " (Connection reset by peer)\n",
                            kWarn),
                log().count(gpe_line("Lost", gpe) + ", reconnecting\n"));
        EXPECT_EQ(log().count("Quit thread from kel_xcvr_isrd function (port1 - port16)\n"), 0u);
        EXPECT_EQ(log().count("Quit thread from kel_xcvr_isrd function (port17 - port32)\n"), 0u);
        EXPECT_TRUE(sb_->alive(pid_));
    }
};

// Restarted once, then twice in a row: the modules set up before keep their
// set-up, modules inserted afterwards are set up.
TEST_F(XcvrAcpid, RestartsAreSurvived) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));

    restart_acpid();
    ASSERT_TRUE(reconnected(1)) << log().dump();
    board().qsfp(20, vboard::Qsfp::with_power_class(6));
    ASSERT_TRUE(wait_setup(20));

    restart_acpid();
    restart_acpid();
    ASSERT_TRUE(reconnected(2)) << log().dump();
    board().qsfp(6, vboard::Qsfp::with_power_class(1));
    ASSERT_TRUE(wait_setup(6));

    expect_untouched();
    EXPECT_EQ(log().count("Transceiver is reset, port 5 .\n"), 0u);
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x01);
    EXPECT_EQ(log().count(xcvr_test::setup_pass(5)), 1u);
}

// A module that interrupts while acpid is away is heard once the daemon is back.
TEST_F(XcvrAcpid, InterruptWhileAcpidIsAwayIsHeardAfterTheReconnect) {
    ASSERT_TRUE(start());
    sb_->stop_acpid();
    ASSERT_TRUE(log().wait_for(gpe_line("Lost", "47") + ", reconnecting\n", kWarn));
    board().qsfp(7, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "modsel", "bf\n"));  // released and selected
    sb_->start_acpid();
    ASSERT_TRUE(reconnected(1)) << log().dump();
    ASSERT_TRUE(wait_setup(7)) << log().dump();
    expect_untouched();
}

// acpid restarted while the main thread sets a module up: the set-up goes on.
TEST_F(XcvrAcpid, RestartDuringASetUp) {
    ASSERT_TRUE(start());
    board().qsfp(8, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(log().wait_for("Interrupt port 8 arrivals.\n"));
    restart_acpid();
    ASSERT_TRUE(wait_setup(8));
    ASSERT_TRUE(reconnected(1)) << log().dump();
    board().qsfp(25, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(25));
    expect_untouched();
}

}  // namespace
