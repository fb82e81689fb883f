// The fan service's message handling, its fan test and the LED policy, driven
// message by message on plain attribute files.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "fan_files.h"
#include "kel_fan_serv_data.h"
#include "kel_fan_serv_init.h"
#include "kel_fan_serv_led.h"
#include "kel_fan_servd.h"
#include "test_thread.h"

namespace fan_test {
namespace {

const char *const kTrayLed[] = {KEL_FAN_TRAY_LED(1), KEL_FAN_TRAY_LED(2), KEL_FAN_TRAY_LED(3),
                                KEL_FAN_TRAY_LED(4), KEL_FAN_TRAY_LED(5), KEL_FAN_TRAY_LED(6)};

// Board type 1 (modules of type 0 match), initialised, nothing posted yet.
class FanServ : public FanFiles {
  public:
    void SetUp() override {
        FanFiles::SetUp();
        if (IsSkipped()) return;
        service_ready();
    }
    // A message as the poll thread posts it: its source is the queue name itself.
    void handle(uint8_t type, int index, int value = 0, const char *source = kQueue) {
        kel_serv_msg msg{};
        msg.type = type;
        msg.source = source;
        msg.index = index;
        msg.value = value;
        kel_fan_serv_msg_handle(msg, kQueue);
    }
    void set(int m, int status, int type = 0, int retry = 0) {
        kel_fan_serv_cache_update(m, status, type);
        kel_fan_serv_cache_module_cache_retry_set(m, retry);
    }
    int status(int m) {
        int32_t s, t;
        kel_fan_serv_cache_module_cache_get(m, &s, &t);
        return s;
    }
    int type(int m) {
        int32_t s, t;
        kel_fan_serv_cache_module_cache_get(m, &s, &t);
        return t;
    }
    // Fans of module m: fault values and speeds.
    void fans(int m, int fault0, int fault1, int rpm0 = 9600, int rpm1 = 9600) {
        put(fan_attr(2 * m, "fan%d_fault"), std::to_string(fault0) + "\n");
        put(fan_attr(2 * m + 1, "fan%d_fault"), std::to_string(fault1) + "\n");
        put(fan_attr(2 * m, "fan%d_input"), std::to_string(rpm0) + "\n");
        put(fan_attr(2 * m + 1, "fan%d_input"), std::to_string(rpm1) + "\n");
    }
    // Every module present and confirmed with the given types; panel normal.
    void all_normal() {
        for (int m = 0; m < 6; m++) set(m, FAN_STATUS_PRESENT, 0, 3);
        put(KEL_FAN_LED, "2");
    }
};

// Fans healthy and type 0 unless a row says otherwise.
struct PresentCase {
    const char *name;
    int before;
    int cached_type = 0;
    int fault0 = 0, fault1 = 0;
    int rpm0 = 9600, rpm1 = 9600;
    int reported_type = 0;
    int after;
    int type_after = 0;
    const char *tray_led = "x";  // "x": no write
    Lines lines = {};
};

const Lines kPresent{"15 The fan module 2 was present\n"};

const PresentCase kPresentCases[] = {
    {.name = "found", .before = FAN_STATUS_INIT, .after = FAN_STATUS_INSERTED},
    {.name = "found again, wrong type",
     .before = FAN_STATUS_NON_PRESENT,
     .reported_type = 1,
     .after = FAN_STATUS_INSERTED,
     .type_after = 1,
     .lines = {"12 The fan module 2 type was wrong\n"}},
    {.name = "found with failing fans is not tested",
     .before = FAN_STATUS_INIT,
     .fault0 = 1,
     .fault1 = 1,
     .rpm0 = 480,
     .rpm1 = 480,
     .after = FAN_STATUS_INSERTED},
    {.name = "confirmed",
     .before = FAN_STATUS_INSERTED,
     .after = FAN_STATUS_PRESENT,
     .tray_led = "1",
     .lines = kPresent},
    {.name = "confirmed, wrong type",
     .before = FAN_STATUS_INSERTED,
     .reported_type = 1,
     .after = FAN_STATUS_PRESENT,
     .type_after = 1,
     .tray_led = "2",
     .lines = kPresent},
    {.name = "first fan fault",
     .before = FAN_STATUS_INSERTED,
     .fault0 = 1,
     .reported_type = 1,
     .after = FAN_STATUS_INSERTED,
     .type_after = 1},
    {.name = "second fan fault 2",
     .before = FAN_STATUS_INSERTED,
     .fault1 = 2,
     .after = FAN_STATUS_INSERTED},
    {.name = "second fan at 480",
     .before = FAN_STATUS_INSERTED,
     .rpm1 = 480,
     .after = FAN_STATUS_INSERTED},
    {.name = "first fan at 480",
     .before = FAN_STATUS_INSERTED,
     .rpm0 = 480,
     .after = FAN_STATUS_INSERTED},
    {.name = "479 and 481 pass",
     .before = FAN_STATUS_INSERTED,
     .rpm0 = 479,
     .rpm1 = 481,
     .after = FAN_STATUS_PRESENT,
     .tray_led = "1",
     .lines = kPresent},
    {.name = "0 passes",
     .before = FAN_STATUS_INSERTED,
     .rpm0 = 0,
     .rpm1 = 0,
     .after = FAN_STATUS_PRESENT,
     .tray_led = "1",
     .lines = kPresent},
    {.name = "present is ignored",
     .before = FAN_STATUS_PRESENT,
     .reported_type = 1,
     .after = FAN_STATUS_PRESENT},
    {.name = "fault is ignored", .before = FAN_STATUS_FAULT, .after = FAN_STATUS_FAULT},
};

// Module 1 (tray 2) with the others still unclassified, so the panel stays put.
TEST_F(FanServ, PresentMessageFollowsTheTransitionTable) {
    for (const auto &c : kPresentCases) {
        SCOPED_TRACE(c.name);
        set(1, c.before, c.cached_type);
        fans(1, c.fault0, c.fault1, c.rpm0, c.rpm1);
        put(kTrayLed[1], "x");
        handle(MSG_FAN_PRESENT, 1, c.reported_type);
        EXPECT_EQ(status(1), c.after);
        EXPECT_EQ(type(1), c.type_after);
        EXPECT_EQ(get(kTrayLed[1]), c.tray_led);
        EXPECT_EQ(step_lines(), c.lines);
    }
    EXPECT_EQ(get(KEL_FAN_LED), "x");
    EXPECT_TRUE(script_runs().empty());
}

// A fault found on the first fan decides: the speeds are not read at all.
TEST_F(FanServ, FanTestStopsAtTheFirstFinding) {
    fans(2, 1, 0);
    sb().remove(fan_attr(4, "fan%d_input"));
    sb().remove(fan_attr(5, "fan%d_input"));
    int32_t verdict = -1;
    EXPECT_EQ(kel_fan_serv_fan_failed_datect(2, &verdict), 0);
    EXPECT_EQ(verdict, FAN_STATUS_FAULT);
    EXPECT_EQ(step_lines(), Lines{});

    fans(2, 0, 0);
    sb().remove(fan_attr(5, "fan%d_input"));
    verdict = -1;
    EXPECT_EQ(kel_fan_serv_fan_failed_datect(2, &verdict), -ENOENT);
    EXPECT_EQ(verdict, -1);
    // A failed read drops the message: nothing changes.
    set(2, FAN_STATUS_INSERTED, 0);
    handle(MSG_FAN_PRESENT, 2, 1);
    EXPECT_EQ(status(2), FAN_STATUS_INSERTED);
    EXPECT_EQ(type(2), 0);
    Lines failed(
        2, "12 Failed to open " + fan_attr(5, "fan%d_input") + " (No such file or directory)\n");
    EXPECT_EQ(step_lines(), failed);
}

struct NonPresentCase {
    int before;
    int retry_after = 0;
    const char *tray_led = "x";  // "x": no write
    Lines lines = {};
};

TEST_F(FanServ, NonPresentMessageFollowsTheTransitionTable) {
    const Lines logged{"15 The fan module 4 was non present\n"};
    const NonPresentCase cases[] = {
        // Already empty: nothing, not even the count.
        {.before = FAN_STATUS_NON_PRESENT, .retry_after = 2},
        // Empty since start: not news.
        {.before = FAN_STATUS_INIT},
        {.before = FAN_STATUS_INSERTED, .lines = logged},
        {.before = FAN_STATUS_PRESENT, .tray_led = "0", .lines = logged},
        {.before = FAN_STATUS_FAULT, .tray_led = "0", .lines = logged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        set(3, c.before, 0, 2);
        put(kTrayLed[3], "x");
        handle(MSG_FAN_NON_PRESENT, 3);
        EXPECT_EQ(status(3), FAN_STATUS_NON_PRESENT);
        int32_t retry;
        kel_fan_serv_cache_module_cache_retry_get(3, &retry);
        EXPECT_EQ(retry, c.retry_after);
        EXPECT_EQ(get(kTrayLed[3]), c.tray_led);
        EXPECT_EQ(step_lines(), c.lines);
    }
}

TEST_F(FanServ, InterruptsUnknownTypesAndBadIndexes) {
    // A fan fault report applies whatever the status.
    set(2, FAN_STATUS_NON_PRESENT);
    handle(MSG_INTR, 2);
    EXPECT_EQ(status(2), FAN_STATUS_FAULT);
    EXPECT_EQ(get(kTrayLed[2]), "2");
    EXPECT_EQ(step_lines(), Lines{"12 The fan module 3 was fault\n"});

    // The interrupt dispatch's message names no module: module 0 stays as it is.
    set(0, FAN_STATUS_PRESENT);
    handle(MSG_INTR, 0, 0, KEL_SERV_SRC_FAN);
    EXPECT_EQ(status(0), FAN_STATUS_PRESENT);
    EXPECT_EQ(get(kTrayLed[0]), "x");
    EXPECT_EQ(step_lines(), Lines{"15 FAN interrupt has handled\n"});

    handle(7, 0);
    handle(MSG_FAN_PRESENT, 6, 0);
    handle(MSG_FAN_NON_PRESENT, -1);
    handle(MSG_INTR, 0x7fffffff);
    EXPECT_EQ(step_lines(), (Lines{"12 Receive an unknown message 7 from /sys_fan_alert_mq\n",
                                   "12 Receive an unknown message 100 from /sys_fan_alert_mq\n",
                                   "12 Receive an unknown message 101 from /sys_fan_alert_mq\n",
                                   "12 Receive an unknown message 1 from /sys_fan_alert_mq\n"}));
    EXPECT_EQ(status(0), FAN_STATUS_PRESENT);
    EXPECT_EQ(status(5), FAN_STATUS_INIT);
}

// A record whose source is not one this process hands out (another process's
// address, none, or an equal text elsewhere) is unknown: the service never reads
// behind the pointer, and no module changes.
TEST_F(FanServ, ForeignSourcesAreUnknown) {
    set(1, FAN_STATUS_PRESENT);
    char queue[] = "/sys_fan_alert_mq";
    char fan[] = "FAN";
    const char *foreign = reinterpret_cast<const char *>(uintptr_t{0x4141414141414141});
    Lines expected;
    for (const char *source : {foreign, static_cast<const char *>(nullptr),
                               static_cast<const char *>(queue), static_cast<const char *>(fan)}) {
        handle(MSG_INTR, 1, 0, source);
        handle(MSG_FAN_NON_PRESENT, 1, 0, source);
        expected.push_back("12 Receive an unknown message 1 from /sys_fan_alert_mq\n");
        expected.push_back("12 Receive an unknown message 101 from /sys_fan_alert_mq\n");
    }
    EXPECT_EQ(step_lines(), expected);
    EXPECT_EQ(status(1), FAN_STATUS_PRESENT);
    EXPECT_EQ(get(kTrayLed[1]), "x");
}

TEST_F(FanServ, CauseLogTexts) {
    kel_fan_serv_cause_log(0, 2);
    kel_fan_serv_cause_log(1, 3);
    kel_fan_serv_cause_log(5, 4);
    kel_fan_serv_cause_log(2, 1);
    EXPECT_EQ(step_lines(),
              (Lines{"15 The fan module 1 was present\n", "15 The fan module 2 was non present\n",
                     "12 The fan module 6 was fault\n",
                     "12 LOG error, unknown fan_cause in fan module 3\n"}));
}

// The tray LED by cached status and type, event and reported type (board type 1).
struct TrayLedCase {
    int status;
    int cached_type = 0;
    int event;
    int type = -1;
    const char *led = "x";  // "x": no write
    int result = 0;
};

const TrayLedCase kTrayLedCases[] = {
    {.status = FAN_STATUS_INIT, .event = FAN_STATUS_PRESENT, .type = 0, .led = "1"},
    {.status = FAN_STATUS_INIT, .event = FAN_STATUS_PRESENT, .type = 1, .led = "2"},
    {.status = FAN_STATUS_INSERTED,
     .cached_type = 1,
     .event = FAN_STATUS_PRESENT,
     .type = 0,
     .led = "1"},
    {.status = FAN_STATUS_NON_PRESENT, .event = FAN_STATUS_PRESENT, .type = 1, .led = "2"},
    {.status = FAN_STATUS_INIT, .event = FAN_STATUS_NON_PRESENT},
    {.status = FAN_STATUS_INSERTED, .event = FAN_STATUS_NON_PRESENT},
    {.status = FAN_STATUS_NON_PRESENT, .event = FAN_STATUS_NON_PRESENT},
    {.status = FAN_STATUS_INIT, .event = FAN_STATUS_FAULT, .led = "2"},
    {.status = FAN_STATUS_INSERTED, .cached_type = 1, .event = FAN_STATUS_FAULT, .led = "2"},
    {.status = FAN_STATUS_NON_PRESENT, .event = FAN_STATUS_FAULT, .led = "2"},
    {.status = FAN_STATUS_PRESENT, .event = FAN_STATUS_NON_PRESENT, .led = "0"},
    {.status = FAN_STATUS_PRESENT, .event = FAN_STATUS_FAULT, .led = "2"},
    {.status = FAN_STATUS_PRESENT, .cached_type = 1, .event = FAN_STATUS_NON_PRESENT, .led = "0"},
    {.status = FAN_STATUS_PRESENT, .cached_type = 1, .event = FAN_STATUS_FAULT},
    {.status = FAN_STATUS_FAULT, .event = FAN_STATUS_NON_PRESENT, .led = "0"},
    {.status = FAN_STATUS_FAULT, .cached_type = 1, .event = FAN_STATUS_FAULT},
    {.status = FAN_STATUS_PRESENT, .event = FAN_STATUS_PRESENT, .type = 0, .result = -EINVAL},
    {.status = FAN_STATUS_FAULT, .event = FAN_STATUS_PRESENT, .type = 0, .result = -EINVAL},
    {.status = FAN_STATUS_INSERTED, .event = 5, .type = 0, .result = -EINVAL},  // no such event
    {.status = 7, .event = FAN_STATUS_NON_PRESENT, .result = -EINVAL},          // no such status
};

TEST_F(FanServ, TrayLedTable) {
    for (const auto &c : kTrayLedCases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " cached " << c.cached_type
                                        << " event " << c.event << " type " << c.type);
        set(4, c.status, c.cached_type);
        put(kTrayLed[4], "x");
        EXPECT_EQ(kel_fan_serv_module_led_update(4, c.event, c.type), c.result);
        EXPECT_EQ(get(kTrayLed[4]), c.led);
        EXPECT_EQ(step_lines(),
                  c.result ? Lines{"12 Error input different from cache.\n"} : Lines{});
    }
}

TEST_F(FanServ, FailedTrayLedWriteLeavesTheStatus) {
    set(4, FAN_STATUS_PRESENT, 0);
    sb().remove(kTrayLed[4]);
    EXPECT_EQ(kel_fan_serv_cache_airflow_module_panel_led_update(4, FAN_STATUS_FAULT, -1), -ENOENT);
    EXPECT_EQ(status(4), FAN_STATUS_PRESENT);
}

// The message after a failed tray LED write is judged against the old status.
TEST_F(FanServ, FailedTrayLedWriteIsJudgedAgainstTheOldStatusNext) {
    all_normal();
    sb().remove(kTrayLed[4]);
    handle(MSG_INTR, 4);
    EXPECT_EQ(status(4), FAN_STATUS_PRESENT);
    EXPECT_EQ(get(KEL_FAN_LED), "2");
    EXPECT_TRUE(script_runs().empty());
    EXPECT_EQ(step_lines(),
              (Lines{"12 The fan module 5 was fault\n",
                     "12 Failed to open " KEL_FAN_TRAY_LED(5) " (No such file or directory)\n"}));
    put(kTrayLed[4], "x");
    handle(MSG_FAN_PRESENT, 4, 0);  // still present: ignored
    EXPECT_EQ(get(kTrayLed[4]), "x");
    handle(MSG_FAN_NON_PRESENT, 4);
    EXPECT_EQ(get(kTrayLed[4]), "0");
    EXPECT_EQ(status(4), FAN_STATUS_NON_PRESENT);
    EXPECT_EQ(get(KEL_FAN_LED), "1");
    EXPECT_EQ(script_runs(), (Lines{"stop x"}));
}

// The panel is acted on only when its state changes: a failed panel write is
// not retried by a later change that keeps the state.
TEST_F(FanServ, FailedPanelWriteIsNotRetried) {
    all_normal();
    sb().remove(KEL_FAN_LED);
    handle(MSG_INTR, 4);
    EXPECT_EQ(status(4), FAN_STATUS_FAULT);
    EXPECT_EQ(get(kTrayLed[4]), "2");
    EXPECT_TRUE(script_runs().empty());
    for (int row = 0; row < 12; row++) EXPECT_EQ(get(fan_attr(row, "pwm%d")), "x") << row;
    EXPECT_EQ(step_lines(),
              (Lines{"12 The fan module 5 was fault\n",
                     "12 Failed to open " KEL_FAN_LED " (No such file or directory)\n"}));

    put(KEL_FAN_LED, "x");
    handle(MSG_FAN_NON_PRESENT, 1);
    EXPECT_EQ(get(kTrayLed[1]), "0");
    EXPECT_EQ(get(KEL_FAN_LED), "x");
    EXPECT_TRUE(script_runs().empty());
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");
    EXPECT_EQ(step_lines(), Lines{"15 The fan module 2 was non present\n"});
}

// All six confirmed one by one: nothing on the panel until the sixth.
TEST_F(FanServ, SixHealthyModulesTurnThePanelNormalOnce) {
    for (int m = 0; m < 6; m++) handle(MSG_FAN_PRESENT, m, 0);
    for (int m = 0; m < 5; m++) handle(MSG_FAN_PRESENT, m, 0);
    EXPECT_EQ(get(KEL_FAN_LED), "x");
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");
    EXPECT_TRUE(script_runs().empty());

    handle(MSG_FAN_PRESENT, 5, 0);
    EXPECT_EQ(get(KEL_FAN_LED), "2");
    for (int row = 0; row < 12; row++) EXPECT_EQ(get(fan_attr(row, "pwm%d")), "254") << row;
    EXPECT_EQ(script_runs(), (Lines{"start 254"}));  // the fans were set first
    for (int m = 0; m < 6; m++) EXPECT_EQ(get(kTrayLed[m]), "1");
}

TEST_F(FanServ, EmptyTrayAtStartTurnsThePanelFailed) {
    for (int m = 0; m < 5; m++) handle(MSG_FAN_PRESENT, m, 0);
    handle(MSG_FAN_NON_PRESENT, 5);
    EXPECT_EQ(get(KEL_FAN_LED), "1");
    EXPECT_EQ(script_runs(), (Lines{"stop x"}));  // stopped before the fans were set
    for (int row = 0; row < 10; row++) EXPECT_EQ(get(fan_attr(row, "pwm%d")), "255") << row;
    EXPECT_EQ(get(fan_attr(10, "pwm%d")), "x");
    EXPECT_EQ(get(fan_attr(11, "pwm%d")), "x");
    pwm_reset();
    for (int m = 0; m < 5; m++) handle(MSG_FAN_PRESENT, m, 0);
    for (int m = 0; m < 5; m++) EXPECT_EQ(status(m), FAN_STATUS_PRESENT);
    EXPECT_EQ(script_runs().size(), 1u);
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");
}

TEST_F(FanServ, RemovalAndReinsertionFlipThePanel) {
    all_normal();
    handle(MSG_FAN_NON_PRESENT, 2);
    EXPECT_EQ(get(kTrayLed[2]), "0");
    EXPECT_EQ(get(KEL_FAN_LED), "1");
    EXPECT_EQ(script_runs(), (Lines{"stop x"}));
    for (int row = 0; row < 12; row++)
        EXPECT_EQ(get(fan_attr(row, "pwm%d")), row / 2 == 2 ? "x" : "255") << row;

    handle(MSG_FAN_PRESENT, 2, 0);  // found
    handle(MSG_FAN_PRESENT, 2, 0);  // confirmed
    EXPECT_EQ(get(kTrayLed[2]), "1");
    EXPECT_EQ(get(KEL_FAN_LED), "2");
    for (int row = 0; row < 12; row++) EXPECT_EQ(get(fan_attr(row, "pwm%d")), "254") << row;
    EXPECT_EQ(script_runs(), (Lines{"stop x", "start 254"}));
    EXPECT_EQ(step_lines(), (Lines{"15 The fan module 3 was non present\n",
                                   "15 The fan module 3 was present\n"}));
}

TEST_F(FanServ, FaultTurnsThePanelFailedAndFaultsAgainChangeNothing) {
    all_normal();
    handle(MSG_INTR, 4);
    EXPECT_EQ(get(kTrayLed[4]), "2");
    EXPECT_EQ(get(KEL_FAN_LED), "1");
    EXPECT_EQ(script_runs(), (Lines{"stop x"}));
    for (int row = 0; row < 12; row++) EXPECT_EQ(get(fan_attr(row, "pwm%d")), "255") << row;

    put(kTrayLed[4], "x");
    pwm_reset();
    handle(MSG_INTR, 4);
    EXPECT_EQ(status(4), FAN_STATUS_FAULT);
    EXPECT_EQ(get(kTrayLed[4]), "x");
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");
    EXPECT_EQ(script_runs().size(), 1u);
}

TEST_F(FanServ, WrongTypeModuleNeverMovesThePanel) {
    for (int m = 0; m < 6; m++) handle(MSG_FAN_PRESENT, m, m == 3 ? 1 : 0);
    for (int m = 0; m < 6; m++) handle(MSG_FAN_PRESENT, m, m == 3 ? 1 : 0);
    EXPECT_EQ(get(kTrayLed[3]), "2");
    EXPECT_EQ(get(kTrayLed[0]), "1");
    EXPECT_EQ(get(KEL_FAN_LED), "x");
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");
    EXPECT_TRUE(script_runs().empty());
    // A fault on the wrong-type module: no tray LED write, status 4.
    put(kTrayLed[3], "x");
    handle(MSG_INTR, 3);
    EXPECT_EQ(status(3), FAN_STATUS_FAULT);
    EXPECT_EQ(get(kTrayLed[3]), "x");
    EXPECT_EQ(get(KEL_FAN_LED), "x");
}

TEST_F(FanServ, PanelChangeFailures) {
    // Panel LED unwritable: no drive, no command.
    all_normal();
    sb().remove(KEL_FAN_LED);
    EXPECT_EQ(kel_fan_serv_panel_led_speed_failed_change(), -ENOENT);
    EXPECT_EQ(kel_fan_serv_panel_led_speed_normal_change(), -ENOENT);
    EXPECT_EQ(get(fan_attr(0, "pwm%d")), "x");
    EXPECT_TRUE(script_runs().empty());

    // A fan-drive failure stops the loop; towards normal the service is not started.
    put(KEL_FAN_LED, "x");
    sb().remove(fan_attr(6, "pwm%d"));
    EXPECT_EQ(kel_fan_serv_panel_led_speed_normal_change(), -ENOENT);
    EXPECT_EQ(get(fan_attr(5, "pwm%d")), "254");
    EXPECT_EQ(get(fan_attr(8, "pwm%d")), "x");
    EXPECT_TRUE(script_runs().empty());
    EXPECT_EQ(kel_fan_serv_panel_led_speed_failed_change(), -ENOENT);
    EXPECT_EQ(get(fan_attr(5, "pwm%d")), "255");
    EXPECT_EQ(get(fan_attr(8, "pwm%d")), "x");
    EXPECT_EQ(script_runs(), (Lines{"stop 254"}));
}

using FanServThread = FanFiles;

// The thread initialises, then handles what is queued in order and goes on after
// an unknown message.
TEST_F(FanServThread, ServesTheQueueInOrder) {
    board(1);
    queue();
    mqd_t w = mq_open(kQueue, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(w, static_cast<mqd_t>(-1));
    kel_serv_msg msgs[3] = {};
    msgs[0].type = 7;
    msgs[1].type = MSG_FAN_NON_PRESENT;
    msgs[1].index = 5;
    msgs[1].source = kQueue;
    msgs[2].type = MSG_INTR;
    msgs[2].source = KEL_SERV_SRC_FAN;
    for (auto &m : msgs) ASSERT_EQ(mq_send(w, reinterpret_cast<char *>(&m), sizeof(m), 0), 0);
    mq_close(w);
    kel_test::TestThread service(kel_fan_servd, const_cast<char *>(kQueue));
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(log().wait_for("FAN interrupt has handled\n", kDebug)) << log().dump();
    EXPECT_EQ(log().count("Receive an unknown message 7 from /sys_fan_alert_mq\n", kWarn), 1u);
    EXPECT_EQ(log().lines().size(), 2u) << log().dump();
    EXPECT_EQ(kel_fan_init_done.load(), 1);
    int32_t status, type;
    kel_fan_serv_cache_module_cache_get(5, &status, &type);
    EXPECT_EQ(status, FAN_STATUS_NON_PRESENT);
    EXPECT_EQ(get(fan_attr(11, "pwm%d")), "255");
}

}  // namespace
}  // namespace fan_test
