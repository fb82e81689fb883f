// kel_xcvr_servd end to end: a set-up module that interrupts with nothing to
// do, once or for good.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "kel_board_paths.h"
#include "xcvr_daemon.h"

namespace {

using xcvr_test::XcvrDaemon;

constexpr int kDebug = 15, kWarn = 12;
const std::string kHandled5 = "Transceiver interrupt has handled, port 5\n";
const std::string kHeld5 = "Port 5 transceiver keeps interrupting, left masked until re-inserted\n";

// User and system time of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

class XcvrGuard : public XcvrDaemon {
  protected:
    // Port 5 set up, its interrupt let through again.
    void SetUp() override {
        XcvrDaemon::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(start());
        board().qsfp(5, vboard::Qsfp::with_power_class(3));
        ASSERT_TRUE(wait_setup(5));
        ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    }
};

// A latched flag of a set-up module: its flags are read away, the port is let
// through and stays quiet, the set-up untouched.
TEST_F(XcvrGuard, OneOffInterruptOfADonePortIsHandledOnce) {
    board().qsfp_interrupt(5);
    ASSERT_TRUE(logged(kHandled5, kDebug));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    // Another module's whole set-up later, port 5 has not come round again.
    board().qsfp(6, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(6));
    EXPECT_EQ(log().count(kHandled5, kDebug), 1u) << log().dump();
    EXPECT_EQ(log().count(kHeld5), 0u);
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x01);
}

// A module whose interrupt cannot be cleared: after one warning its port stays
// masked and the daemon is quiet; the other ports go on; a new module in the
// cage is set up again.
TEST_F(XcvrGuard, StuckModuleIsLeftMaskedUntilReinserted) {
    board().qsfp_stuck(5, true);
    ASSERT_TRUE(logged(kHeld5, kWarn));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ef\n"));
    // The round that leaves it masked logs its warning before its own
    // "handled" line: at least 21 rounds once that line has come too.
    EXPECT_TRUE(vboard::wait_until([&] { return log().count(kHandled5, kDebug) >= 21u; },
                                   vboard::kDefaultWait));
    size_t rounds = log().count(kHandled5, kDebug);
    EXPECT_EQ(log().count(kHeld5), 1u);

    // A measurement window, not a wait for anything: 1 % of a core over 3 s is
    // 3 ticks of 10 ms.
    unsigned events = board().gpe_count(0x47);
    long before = cpu_ticks(pid_);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(cpu_ticks(pid_) - before, 3 * sysconf(_SC_CLK_TCK) / 100);
    EXPECT_EQ(board().gpe_count(0x47), events);
    EXPECT_EQ(log().count(kHandled5, kDebug), rounds);

    board().qsfp(6, vboard::Qsfp::with_power_class(3)).qsfp(20, vboard::Qsfp::with_power_class(6));
    ASSERT_TRUE(wait_setup(6));
    ASSERT_TRUE(wait_setup(20));

    board().qsfp_remove(5);
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    board().qsfp(5, vboard::Qsfp::with_power_class(1));
    ASSERT_TRUE(wait_setup(5, 2));
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x07);
    EXPECT_EQ(log().count(kHeld5), 1u);
}

}  // namespace
