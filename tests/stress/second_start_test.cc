// Second instances started at random moments of the first's life (its
// start-up, a module set-up or PSU plug-in, idle): each is refused with 75 and
// its one line, and the first carries on alone.
#include <signal.h>

#include <chrono>
#include <functional>
#include <utility>
#include <thread>

#include "stress_fixture.h"

namespace stress {
namespace {

constexpr int kRuns = 30;
constexpr int kRunning = 75;

class SecondStart : public Stress {
  protected:
    // Two starts of bin, the second at a random moment up to max_ms into the
    // first's life, after work() or not: one ends 0, the other 75. Returns the
    // daemon that runs, and whether work() was done.
    std::pair<std::optional<pid_t>, bool> two_starts(const char *bin, const char *name,
                                                     int max_ms,
                                                     const std::function<void()> &work) {
        pid_t starter = sb().spawn({bin});
        std::this_thread::sleep_for(random_wait(max_ms));  // the moment, not a wait
        bool worked = chance(0.5);
        if (worked) work();
        pid_t second = sb().spawn({bin});
        std::optional<int> a = sb().wait_exit(starter, kel_test::kStartWait);
        std::optional<int> b = sb().wait_exit(second, kel_test::kStartWait);
        EXPECT_TRUE(a && b);
        if (a && b) {
            EXPECT_TRUE((*a == 0 && *b == kRunning) || (*a == kRunning && *b == 0))
                << *a << " " << *b;
        }
        return {sb().find_process(name), worked};
    }
};

TEST_F(SecondStart, XcvrServdIsNeverTwo) {
    board().start();
    for (int n = 0; n < kRuns && !HasFailure(); n++) {
        const int port = uniform(1, 32);
        auto [pid, inserted] = two_starts(KEL_XCVR_SERVD_BIN, "kel_xcvr_servd", 400, [&] {
            board().qsfp(port, vboard::Qsfp::with_power_class(uniform(1, 7)));
        });
        ASSERT_TRUE(pid);
        EXPECT_EQ(kel_test::stop_daemon(sb(), *pid), std::optional<int>(0));
        EXPECT_TRUE(kel_test::wait_count(
            log(), "kel_xcvr_servd is already running, pid " + std::to_string(*pid) + "\n",
            LOG_USER | LOG_ERR, 1));
        if (inserted) board().qsfp_remove(port);
    }
}

TEST_F(SecondStart, IrqSysdIsNeverTwo) {
    board().brd_type(1).psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::absent());
    board().trays_all_good().start();
    for (int n = 0; n < kRuns && !HasFailure(); n++) {
        auto [pid, plugged] = two_starts(KEL_IRQ_SYSD_BIN, "kel_irq_sysd", 1500,
                                         [&] { board().psu(1, vboard::Psu::normal()); });
        ASSERT_TRUE(pid);
        EXPECT_EQ(kel_test::stop_daemon(sb(), *pid), std::optional<int>(0));
        EXPECT_TRUE(kel_test::wait_count(log(), "Terminate kel_irq_sysd\n", LOG_USER | LOG_DEBUG,
                                         static_cast<size_t>(n + 1)));
        if (plugged) board().psu_remove(1);
    }
}

}  // namespace
}  // namespace stress
