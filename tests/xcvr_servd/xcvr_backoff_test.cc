// kel_xcvr_servd end to end: the second chance of a port the guard left
// masked, and the back-off of a module that never gets ready.
#include <chrono>
#include <thread>

#include "kel_board_paths.h"
#include "kel_xcvr_guard.h"
#include "log_lines.h"
#include "xcvr_daemon.h"

namespace {

using xcvr_test::XcvrDaemon;
using namespace std::chrono_literals;

constexpr int kDebug = 15, kWarn = 12;
const std::string kHeld5 = "Port 5 transceiver keeps interrupting, left masked until re-inserted\n";
const std::string kNotReady20 = "Port 20 transceiver is not ready and re-init\n";
// The first retry comes 60 s after the port was left masked, seen by the
// presence poll within its 1 s period, and quiet for 5 s more it has recovered.
constexpr vboard::Millis kRetry{(KEL_XCVR_RETRY_FIRST_S + KEL_XCVR_RECOVERED_S + 5) * 1000};

class XcvrRetryE2e : public XcvrDaemon {
  protected:
    // Port 5 set up, then stuck until left masked.
    void SetUp() override {
        XcvrDaemon::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(start());
        board().qsfp(5, vboard::Qsfp::with_power_class(3));
        ASSERT_TRUE(wait_setup(5));
        board().qsfp_stuck(5, true);
        ASSERT_TRUE(logged(kHeld5, kWarn));
        ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ef\n"));
    }
};

// The fault clears by itself: the retry lets the port through, it stays
// quiet, one line says so; the set-up is untouched.
TEST_F(XcvrRetryE2e, StuckModuleThatCalmsDownIsLetThroughAtItsRetry) {
    board().qsfp_stuck(5, false);
    ASSERT_TRUE(log().wait_for("Port 5 transceiver interrupts normally again\n", kWarn, kRetry))
        << log().dump();
    EXPECT_EQ(board().attr(KEL_PORT_1_8 "irq_msk"), "ff\n");
    EXPECT_EQ(log().count(kHeld5), 1u);
    EXPECT_EQ(log().count(xcvr_test::setup_pass(5)), 1u);
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x01);
}

// Swapped faster than the presence poll sees: the masked port's new module is
// heard at the retry and set up as a re-inserted one.
TEST_F(XcvrRetryE2e, ModuleSwappedIntoAMaskedPortIsSetUpAfterTheRetry) {
    board().qsfp_remove(5).qsfp(5, vboard::Qsfp::with_power_class(6));
    ASSERT_TRUE(log().wait_for("Port 5 transceiver is reset by re-insert\n", kDebug, kRetry))
        << log().dump();
    ASSERT_TRUE(wait_setup(5, 2));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x05);
    EXPECT_EQ(log().count(kHeld5), 1u);
}

// True once a line beginning with prefix has come at priority prio.
bool logged_prefix(const vboard::Syslog &log, const std::string &prefix, int prio,
                   vboard::Millis timeout) {
    return log.wait_until(
        [&](const std::vector<vboard::LogLine> &lines) {
            for (const auto &l : lines)
                if (l.priority == prio && l.text.rfind(prefix, 0) == 0) return true;
            return false;
        },
        timeout);
}

using XcvrNotReady = XcvrDaemon;

// A module in cage 20 that never clears Data_Not_Ready: five re-inits as
// before, one warning, then re-inits 2, 4, 8 ... s apart; a module in the other
// half is set up meanwhile in its usual time; made ready, it is set up at its
// next retry, with one line.
TEST_F(XcvrNotReady, NeverReadyModuleBacksOffAndIsSetUpOnceReady) {
    ASSERT_TRUE(start());
    vboard::Qsfp never = vboard::Qsfp::with_power_class(3);
    never.never_ready = true;
    board().qsfp(20, never);
    const std::string backs_off =
        "Port 20 transceiver is not ready after 5 re-inits, re-init backs off\n";
    ASSERT_TRUE(log().wait_for(backs_off, kWarn, 15s)) << log().dump();
    EXPECT_EQ(log().count(kNotReady20), 6u);
    EXPECT_TRUE(wait_attr(KEL_PORT_17_24 "irq_msk", "f7\n"));

    long mark = static_cast<long>(log().lines().size());
    auto t0 = std::chrono::steady_clock::now();
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    // Its own 500 ms wait, and at most one of port 20's if a retry was under way.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "port 5 waited behind port 20";
    // A measurement window, not a wait for anything: deferred 2 s and then 4 s,
    // port 20 has one or two rounds in the next 5 s, not the ten that a round
    // every 500 ms would make.
    std::this_thread::sleep_for(5s);
    EXPECT_LE(kel_test::count_from(log(), kNotReady20, kDebug, mark), 2u) << log().dump();
    EXPECT_EQ(log().count(backs_off), 1u);

    board().qsfp_never_ready(20, false);
    ASSERT_TRUE(logged_prefix(log(), "Port 20 transceiver is ready after ", kWarn, 40s))
        << log().dump();
    EXPECT_TRUE(wait_setup(20));
    EXPECT_TRUE(wait_attr(KEL_PORT_17_24 "irq_msk", "ff\n"));
}

// A new module in the cage of one that backed off starts afresh: set up at once.
TEST_F(XcvrNotReady, NewModuleInTheCageOfANeverReadyOneStartsAfresh) {
    ASSERT_TRUE(start());
    vboard::Qsfp never = vboard::Qsfp::with_power_class(3);
    never.never_ready = true;
    board().qsfp(20, never);
    ASSERT_TRUE(log().wait_for(
        "Port 20 transceiver is not ready after 5 re-inits, re-init backs off\n", kWarn, 15s));
    board().qsfp_remove(20);
    ASSERT_TRUE(wait_attr(KEL_PORT_17_24 "irq_msk", "ff\n"));
    board().qsfp(20, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(20));
    EXPECT_FALSE(logged_prefix(log(), "Port 20 transceiver is ready after ", kWarn, 0s));
}

}  // namespace
