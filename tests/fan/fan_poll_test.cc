// The poll thread's detection, hold-back and posts, one cycle at a time.
#include <errno.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fan_files.h"
#include "kel_fan_polld.h"
#include "kel_fan_serv_data.h"
#include "kel_fan_serv_init.h"
#include "kel_fan_servd.h"
#include "kel_sys_serv_msq.h"

namespace fan_test {
namespace {

using Msgs = std::vector<std::array<int, 3>>;

class FanPoll : public FanFiles {
  public:
    void SetUp() override {
        FanFiles::SetUp();
        if (IsSkipped()) return;
        service_ready();
        if (HasFatalFailure()) return;
        ASSERT_EQ(kel_fan_poll_init(kQueue, &w_), 0);
    }
    void TearDown() override {
        if (w_ != -1) mq_close(w_);
        FanFiles::TearDown();
    }
    void set(int m, int status, int retry = 0) {
        kel_fan_serv_cache_update(m, status, -1);
        kel_fan_serv_cache_module_cache_retry_set(m, retry);
    }
    int retry(int m) {
        int32_t r;
        kel_fan_serv_cache_module_cache_retry_get(m, &r);
        return r;
    }
    void presence(int bits) {
        char text[16];
        snprintf(text, sizeof(text), "0x%x\n", bits);
        put(KEL_FAN_TRAY_PRESENT, text);
    }
    void fault(int row, int value) {
        put(fan_attr(row, "fan%d_fault"), std::to_string(value) + "\n");
    }
    Msgs cycle() {
        kel_fan_poll_cycle(kQueue, w_);
        return drain();
    }
    mqd_t w_ = -1;
};

// A module's cached status, its tray and fan faults, and the bitmaps it lands in.
struct DetectCase {
    int status;
    bool occupied = true;
    int fault0 = 0, fault1 = 0;
    bool insert = false, remove = false, faulty = false;
};

TEST_F(FanPoll, DetectionBitmaps) {
    const DetectCase cases[] = {
        {.status = FAN_STATUS_INIT, .insert = true},
        {.status = FAN_STATUS_INSERTED, .insert = true},
        {.status = FAN_STATUS_NON_PRESENT, .insert = true},
        {.status = FAN_STATUS_PRESENT},
        {.status = FAN_STATUS_FAULT},
        {.status = FAN_STATUS_INIT, .occupied = false, .remove = true},
        {.status = FAN_STATUS_PRESENT, .occupied = false, .remove = true},
        {.status = FAN_STATUS_FAULT, .occupied = false, .remove = true},
        {.status = FAN_STATUS_INSERTED, .occupied = false},
        {.status = FAN_STATUS_NON_PRESENT, .occupied = false},
        {.status = FAN_STATUS_PRESENT, .fault0 = 1, .faulty = true},
        {.status = FAN_STATUS_INSERTED, .fault1 = 1, .insert = true, .faulty = true},
        {.status = FAN_STATUS_FAULT, .fault0 = 1, .fault1 = 1},
        {.status = FAN_STATUS_INIT, .fault0 = 1, .insert = true},
        {.status = FAN_STATUS_NON_PRESENT, .occupied = false, .fault1 = 1},
        {.status = FAN_STATUS_PRESENT, .fault0 = 2, .fault1 = 2},
        {.status = FAN_STATUS_INSERTED, .occupied = false, .fault0 = 1, .faulty = true},
        {.status = FAN_STATUS_PRESENT,
         .occupied = false,
         .fault1 = 1,
         .remove = true,
         .faulty = true},
    };
    // Six cases a round, one per module.
    for (size_t first = 0; first < std::size(cases); first += 6) {
        int bits = 0;
        uint32_t want[3] = {};
        for (int m = 0; m < 6; m++) {
            const DetectCase &c = cases[(first + m) % std::size(cases)];
            set(m, c.status);
            if (!c.occupied) bits |= 1 << m;
            fault(2 * m, c.fault0);
            fault(2 * m + 1, c.fault1);
            want[0] |= c.insert ? 1u << m : 0;
            want[1] |= c.remove ? 1u << m : 0;
            want[2] |= c.faulty ? 1u << m : 0;
        }
        presence(bits | 0xc0);  // bits beyond the six trays mean nothing
        uint32_t insert = 0, remove = 0, faulty = 0;
        ASSERT_EQ(kel_fan_poll_detect_module_status(&insert, &remove, &faulty), 0);
        EXPECT_EQ(insert, want[0]) << "round " << first / 6;
        EXPECT_EQ(remove, want[1]) << "round " << first / 6;
        EXPECT_EQ(faulty, want[2]) << "round " << first / 6;
    }
}

TEST_F(FanPoll, FailedReadsSetNoBit) {
    for (int m = 0; m < 6; m++) set(m, FAN_STATUS_INIT);
    // A first fan reading 1 decides: its second fan is not read.
    fault(0, 1);
    sb().remove(fan_attr(1, "fan%d_fault"));
    uint32_t insert = 0, remove = 0, faulty = 0;
    set(0, FAN_STATUS_PRESENT);
    ASSERT_EQ(kel_fan_poll_detect_module_status(&insert, &remove, &faulty), 0);
    EXPECT_EQ(faulty, 1u);
    EXPECT_EQ(insert, 0x3eu);

    insert = remove = faulty = 0;
    sb().remove(fan_attr(11, "fan%d_fault"));
    EXPECT_EQ(kel_fan_poll_detect_module_status(&insert, &remove, &faulty), -ENOENT);
    sb().remove(KEL_FAN_TRAY_PRESENT);
    EXPECT_EQ(kel_fan_poll_detect_module_status(&insert, &remove, &faulty), -ENOENT);
    EXPECT_EQ(insert | remove | faulty, 0u);
    EXPECT_EQ(cycle(), Msgs{});
}

// A new module is driven at full duty and reported at once, then held back in
// cycles 2 and 3, its fault reports included (also in cycle 3, where its count
// reaches 3); from the fourth cycle on it is reported.
TEST_F(FanPoll, NewModuleIsHeldBackForThreeCycles) {
    for (int m = 1; m < 6; m++) set(m, FAN_STATUS_NON_PRESENT);
    presence(0x3e);
    put(KEL_FAN_TYPE(1), "1\n");
    EXPECT_EQ(cycle(), (Msgs{{MSG_FAN_PRESENT, 0, 1}}));
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "255");
    EXPECT_EQ(get(fan_attr(1, "pwm%d")), "255");
    EXPECT_EQ(get(fan_attr(2, "pwm%d")), "x");
    EXPECT_EQ(retry(0), 1);
    set(0, FAN_STATUS_INSERTED, 1);  // as the service would
    fault(1, 1);
    pwm_reset();
    EXPECT_EQ(cycle(), Msgs{});
    EXPECT_EQ(retry(0), 2);
    EXPECT_EQ(cycle(), Msgs{});
    EXPECT_EQ(retry(0), 3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(cycle(), (Msgs{{MSG_FAN_PRESENT, 0, 1}, {MSG_INTR, 0, 0}}));
        EXPECT_EQ(retry(0), 3);
    }
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");  // full drive only on the first cycle
}

TEST_F(FanPoll, PostsInsertedThenRemovedThenFailed) {
    set(0, FAN_STATUS_PRESENT, 3);
    fault(0, 1);
    set(1, FAN_STATUS_PRESENT, 3);
    set(2, FAN_STATUS_INSERTED, 1);  // held back: neither reported nor its fault
    fault(5, 1);
    set(3, FAN_STATUS_NON_PRESENT);
    set(4, FAN_STATUS_INSERTED, 3);
    set(5, FAN_STATUS_INIT);
    presence(0x0a);  // trays 2 and 4 empty
    put(KEL_FAN_TYPE(5), "0\n");
    put(KEL_FAN_TYPE(6), "1\n");
    EXPECT_EQ(cycle(), (Msgs{{MSG_FAN_PRESENT, 4, 0},
                             {MSG_FAN_PRESENT, 5, 1},
                             {MSG_FAN_NON_PRESENT, 1, 0},
                             {MSG_INTR, 0, 0}}));
    EXPECT_EQ(retry(2), 2);
}

TEST_F(FanPoll, FailuresInTheInsertPath) {
    for (int m = 2; m < 6; m++) set(m, FAN_STATUS_NON_PRESENT);
    presence(0x3c);
    // Module 0's drive cannot be set: not counted, not posted. Module 1's type
    // cannot be read: counted, not posted.
    sb().remove(fan_attr(0, "pwm%d"));
    sb().remove(KEL_FAN_TYPE(2));
    EXPECT_EQ(cycle(), Msgs{});
    EXPECT_EQ(retry(0), 0);
    EXPECT_EQ(retry(1), 1);
}

// A report lost to a full queue is made good from the fourth cycle on.
TEST_F(FanPoll, FullQueueAtCycleOne) {
    for (int m = 1; m < 6; m++) set(m, FAN_STATUS_NON_PRESENT);
    presence(0x3e);
    kel_serv_msg filler{};
    filler.type = 9;
    for (int i = 0; i < KEL_SYS_SERV_MSQ_DEPTH; i++)
        ASSERT_EQ(mq_send(w_, reinterpret_cast<char *>(&filler), sizeof(filler), 0), 0);
    EXPECT_EQ(cycle().size(), static_cast<size_t>(KEL_SYS_SERV_MSQ_DEPTH));
    ASSERT_TRUE(log().wait_for("Message queue /sys_fan_alert_mq is full\n", kWarn)) << log().dump();
    EXPECT_EQ(retry(0), 1);
    EXPECT_EQ(cycle(), Msgs{});
    EXPECT_EQ(cycle(), Msgs{});
    EXPECT_EQ(cycle(), (Msgs{{MSG_FAN_PRESENT, 0, 0}}));
}

}  // namespace
}  // namespace fan_test
