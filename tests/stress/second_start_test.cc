// Second instances started at random moments of the first's life (its
// start-up, a module set-up or PSU plug-in, idle): each is refused with 75 and
// its one line, and the first carries on alone.
#include <signal.h>

#include <chrono>
#include <thread>

#include "stress_fixture.h"

namespace stress {
namespace {

constexpr int kRuns = 30;
constexpr int kRunning = 75;

using SecondStart = Stress;

TEST_F(SecondStart, XcvrServdIsNeverTwo) {
    board().start();
    size_t lines = 0;
    for (int n = 0; n < kRuns && !HasFailure(); n++) {
        const int port = uniform(1, 32);
        pid_t starter = sb().spawn({KEL_XCVR_SERVD_BIN});
        std::this_thread::sleep_for(random_wait(400));  // the moment, not a wait
        if (chance(0.5)) board().qsfp(port, vboard::Qsfp::with_power_class(uniform(1, 7)));
        pid_t second = sb().spawn({KEL_XCVR_SERVD_BIN});
        std::optional<int> a = sb().wait_exit(starter, kel_test::kStartWait);
        std::optional<int> b = sb().wait_exit(second, kel_test::kStartWait);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE((*a == 0 && *b == kRunning) || (*a == kRunning && *b == 0)) << *a << " " << *b;
        std::optional<pid_t> pid = sb().find_process("kel_xcvr_servd");
        ASSERT_TRUE(pid);
        EXPECT_EQ(kel_test::stop_daemon(sb(), *pid), std::optional<int>(0));
        EXPECT_FALSE(sb().find_process("kel_xcvr_servd", vboard::Millis(0)));
        board().qsfp_remove(port);
        lines = kel_test::count_from(log(), "kel_xcvr_servd is already running, pid " +
                                                 std::to_string(*pid) + "\n",
                                     LOG_USER | LOG_ERR, 0);
        EXPECT_EQ(lines, 1u);
    }
}

TEST_F(SecondStart, IrqSysdIsNeverTwo) {
    board().brd_type(1).psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::absent());
    board().trays_all_good().start();
    for (int n = 0; n < kRuns && !HasFailure(); n++) {
        pid_t starter = sb().spawn({KEL_IRQ_SYSD_BIN});
        std::this_thread::sleep_for(random_wait(1500));  // the moment, not a wait
        bool plugged = chance(0.5);
        if (plugged) board().psu(1, vboard::Psu::normal());
        pid_t second = sb().spawn({KEL_IRQ_SYSD_BIN});
        std::optional<int> a = sb().wait_exit(starter, kel_test::kStartWait);
        std::optional<int> b = sb().wait_exit(second, kel_test::kStartWait);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE((*a == 0 && *b == kRunning) || (*a == kRunning && *b == 0)) << *a << " " << *b;
        std::optional<pid_t> pid = sb().find_process("kel_irq_sysd");
        ASSERT_TRUE(pid);
        EXPECT_EQ(kel_test::stop_daemon(sb(), *pid), std::optional<int>(0));
        EXPECT_EQ(kel_test::count_from(log(), "Terminate kel_irq_sysd\n", LOG_USER | LOG_DEBUG, 0),
                  static_cast<size_t>(n + 1));
        if (plugged) board().psu_remove(1);
    }
}

}  // namespace
}  // namespace stress
