// The schedule of the ports that the guard left masked: when each is let
// through again, how its wait grows on relapse and when it counts as quiet.
#include <gtest/gtest.h>

#include <memory>

#include "kel_xcvr_guard.h"
#include "kel_xcvr_polld.h"

namespace {

constexpr uint32_t kPort5 = 1u << 4, kPort20 = 1u << 19;

// Runs f with the caches' lock held, as the daemon's threads call these.
template <typename F>
auto locked(F f) {
    kel_xcvr_data_lock.lock();
    auto unlock = [](kel_mutex *m) { m->unlock(); };
    std::unique_ptr<kel_mutex, decltype(unlock)> guard(&kel_xcvr_data_lock, unlock);
    return f();
}

class XcvrRetry : public ::testing::Test {
  protected:
    void SetUp() override { locked([] { kel_xcvr_held_forget(0xffffffff); }); }
    void TearDown() override { SetUp(); }
    static void held(uint32_t ports, int64_t t) {
        locked([&] { kel_xcvr_held_schedule(ports, t); });
    }
    static uint32_t due(uint32_t held, int64_t t) {
        return locked([&] { return kel_xcvr_held_due(held, t); });
    }
    static uint32_t passed(uint32_t held, int64_t t) {
        return locked([&] { return kel_xcvr_trial_passed(held, t); });
    }
};

// Held at 1000: due at 1060, not before; held again on trial at 1061: 120 s,
// then 240, 480 ... up to 3840 (64 minutes) and no further.
TEST_F(XcvrRetry, WaitStartsAtAMinuteAndDoublesOnEachRelapseUpToAnHour) {
    held(kPort5, 1000);
    EXPECT_EQ(due(kPort5, 1059), 0u);
    EXPECT_FALSE(kel_xcvr_on_trial(4));
    EXPECT_EQ(due(kPort5, 1060), kPort5);
    EXPECT_TRUE(kel_xcvr_on_trial(4));
    const int64_t waits[] = {120, 240, 480, 960, 1920, 3840, 3840};
    int64_t t = 1061;
    for (int64_t wait : waits) {
        held(kPort5, t);
        EXPECT_FALSE(kel_xcvr_on_trial(4));
        EXPECT_EQ(due(kPort5, t + wait - 1), 0u) << wait;
        EXPECT_EQ(due(kPort5, t + wait), kPort5) << wait;
        t += wait + 1;
    }
}

// Let through at 1060 and not held again: quiet from 1065 on, when it leaves
// trial; held later, its wait is a minute again.
TEST_F(XcvrRetry, APortQuietAfterItsRetryStartsAfresh) {
    held(kPort5 | kPort20, 1000);
    ASSERT_EQ(due(kPort5 | kPort20, 1060), kPort5 | kPort20);
    held(kPort20, 1061);  // port 20 relapses at once
    EXPECT_EQ(passed(kPort20, 1064), 0u);
    EXPECT_EQ(passed(kPort20, 1065), kPort5);
    EXPECT_FALSE(kel_xcvr_on_trial(4));
    EXPECT_EQ(passed(kPort20, 1100), 0u) << "said once";
    held(kPort5, 2000);
    EXPECT_EQ(due(kPort5, 2060), kPort5) << "60 s, not 120";
    EXPECT_EQ(due(kPort20, 1180), 0u);
    EXPECT_EQ(due(kPort20, 1181), kPort20) << "port 20 waits 120 s";
}

// A cage found empty forgets its port's schedule; a port never held is never due.
TEST_F(XcvrRetry, EmptiedCageAndNeverHeldPortAreNotRetried) {
    held(kPort5, 1000);
    locked([] { kel_xcvr_held_forget(kPort5); });
    EXPECT_EQ(due(kPort5, 5000), 0u);
    EXPECT_EQ(due(kPort20, 5000), 0u);
}

}  // namespace
