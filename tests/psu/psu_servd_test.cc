// The service thread's initialisation and message handling, run in this process
// on plain files at the board's paths.
#include <mqueue.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kel_serv_msg.h"
#include "psu_test_util.h"

namespace {

using psu_test::kDebug;
using psu_test::kQueue;
using psu_test::kWarn;
using psu_test::LogEntry;
using psu_test::status_word;
using Logs = std::vector<LogEntry>;

constexpr const char *kLedWarn = "[kel_psu_serv_cache_power_led_update] Invaild vailed in cache\n";
constexpr const char *kGood = "FSE048-180G";  // type 1, the board's
constexpr const char *kWrong = "FSE047-180G";
const int kAllIn = status_word(false, false, false, false);  // both present and powered
const int kEmpty2 = status_word(false, false, true, true);   // PS1 powered, PS2 slot empty
const int kUnpowered1Empty2 = status_word(false, true, true, true);

class PsuServ : public psu_test::PsuTest {
  protected:
    // Board type 1; the models of the two slots (nullptr: no driver instance).
    void start(int word, const char *model0, const char *model1 = nullptr) {
        sb().write_file(KEL_BRD_TYPE, "0x1\n");
        sb().write_file(KEL_PSU_NEW_DEVICE, "");
        if (model0) make_hwmon(0, model0);
        if (model1) make_hwmon(1, model1);
        set_word(word);
        make_queue();
        mqd_t mqd = static_cast<mqd_t>(-1);
        ASSERT_EQ(kel_psu_serv_init(kQueue, &mqd), 0) << sb().syslog().dump();
        ASSERT_EQ(kel_psu_init_done.load(), 1);
        logged_until_marker();
    }

    void send(uint8_t type, int index, int item = 0, const char *source = kQueue) {
        kel_serv_msg msg;
        memset(&msg, 0, sizeof(msg));
        msg.type = type;
        msg.source = source;
        msg.index = index;
        msg.item = item;
        kel_psu_serv_msg_handle(msg, kQueue);
    }

    int32_t status(unsigned index) {
        int32_t st = -1, type = -1;
        kel_psu_serv_cache_get(index, &st, &type);
        return st;
    }
};

// One message and what it leaves behind.
struct Step {
    int word = -1;  // status word before the message, -1 unchanged
    uint8_t type;
    int index = 0;
    int item = 0;
    Logs logs = {};
    const char *led = nullptr;  // value written to power_led, nullptr for no write
    int32_t status;             // cached status of the PSU afterwards
};

struct Scenario {
    const char *name;
    int word;
    const char *model[PSU_NUM];
    std::vector<Step> steps;
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

class PsuServScenario : public PsuServ, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PsuServScenario, Steps) {
    const Scenario &s = GetParam();
    start(s.word, s.model[0], s.model[1]);
    int n = 0;
    for (const Step &step : s.steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        if (step.word >= 0) set_word(step.word);
        sb().write_file(KEL_POWER_LED, "x");
        send(step.type, step.index, step.item);
        EXPECT_EQ(logged_until_marker(), step.logs);
        std::string led = sb().read_file(KEL_POWER_LED);
        if (step.led == nullptr)
            EXPECT_EQ(led, "x");
        else
            EXPECT_EQ(led, std::string(step.led) + std::string(3, '\0'));
        EXPECT_EQ(status(static_cast<unsigned>(step.index)), step.status);
    }
}

// The first step of most scenarios: PS1 found in service with the board's model.
const Step kPs1Normal = {.type = MSG_PSU_PRESENT,
                         .logs = {{kDebug, "The psu 1 was present, and work normal."}},
                         .led = "2",
                         .status = PSU_ST_NORMAL};

const Scenario kScenarios[] = {
    {.name = "InsertedWithPower",
     .word = kEmpty2,
     .model = {kGood, nullptr},
     .steps = {kPs1Normal}},
    // A wrong type lights the fault LED and keeps it while the slot holds that type.
    {.name = "WrongTypeKeepsLedAfterRemoval",
     .word = kAllIn,
     .model = {kWrong, kGood},
     .steps = {{.type = MSG_PSU_PRESENT,
                .index = 1,
                .logs = {{kDebug, "The psu 2 was present, and work normal."}},
                .led = "2",
                .status = PSU_ST_NORMAL},
               {.type = MSG_PSU_PRESENT,
                .logs = {{kDebug, "The psu 1 was present, and work normal."},
                         {kWarn, "The psu 1 type was wrong\n"}},
                .led = "1",
                .status = PSU_ST_NORMAL},
               {.word = status_word(true, true, false, false),
                .type = MSG_PSU_NON_PRESENT,
                .logs = {{kDebug, "The psu 1 was non present\n"}},
                .status = PSU_ST_NON_PRESENT}}},
    {.name = "InsertedWithoutPowerThenPowered",
     .word = kUnpowered1Empty2,
     .model = {kGood, nullptr},
     .steps = {{.type = MSG_PSU_PRESENT,
                .logs = {{kDebug, "The psu 1 was present, but no power."}},
                .status = PSU_ST_NO_POWER},
               {.word = kEmpty2,
                .type = MSG_PSU_POWER_ON,
                .logs = {{kDebug, "The psu 1 has power."}},
                .led = "2",
                .status = PSU_ST_NORMAL}}},
    {.name = "OnlyPoweredPsuLosesPower",
     .word = kEmpty2,
     .model = {kGood, nullptr},
     .steps = {kPs1Normal,
               {.word = kUnpowered1Empty2,
                .type = MSG_PSU_PRESENT,
                .logs = {{kDebug, "The psu 1 was no power."}, {kWarn, kLedWarn}},
                .status = PSU_ST_NO_POWER}}},
    {.name = "ItemFaultsAndRecovery",
     .word = kEmpty2,
     .model = {kGood, nullptr},
     .steps = {kPs1Normal,
               {.type = MSG_INTR,
                .item = 4,
                .logs = {{kWarn, "The psu 1 is fault by over temperature.\n"}},
                .led = "1",
                .status = PSU_ST_FAULT},
               {.type = MSG_INTR,
                .item = 9,
                .logs = {{kWarn, "The psu 1 is warning.\n"}},
                .status = PSU_ST_FAULT},
               {.type = MSG_INTR_RECOVERY,
                .item = 4,
                .logs = {{kWarn, "The psu 1 over temperature fault is recovery.\n"}},
                .status = PSU_ST_FAULT},
               {.type = MSG_INTR_RECOVERY,
                .item = 9,
                .logs = {{kWarn, "The psu 1 fan warning is recovery.\n"}},
                .led = "2",
                .status = PSU_ST_NORMAL}}},
    // Power comes back while an item is still recorded: the PSU returns to normal
    // quietly; the stale item's recovery then finds it normal already and puts
    // the LED, which still shows the fault, back to good.
    {.name = "PowerLossWithActiveItem",
     .word = kEmpty2,
     .model = {kGood, nullptr},
     .steps = {kPs1Normal,
               {.type = MSG_INTR,
                .item = 2,
                .logs = {{kWarn, "The psu 1 is fault by over currents.\n"}},
                .led = "1",
                .status = PSU_ST_FAULT},
               {.word = kUnpowered1Empty2,
                .type = MSG_PSU_PRESENT,
                .logs = {{kDebug, "The psu 1 was no power."}, {kWarn, kLedWarn}},
                .status = PSU_ST_NO_POWER},
               {.word = kEmpty2, .type = MSG_PSU_POWER_ON, .status = PSU_ST_NORMAL},
               {.type = MSG_INTR_RECOVERY,
                .item = 2,
                .logs = {{kWarn, "The psu 1 over currents fault is recovery.\n"},
                         {kWarn, "LOG error, unknown psu_cause in psu 1\n"}},
                .led = "2",
                .status = PSU_ST_NORMAL}}},
    {.name = "UnknownModelIsDropped",
     .word = kEmpty2,
     .model = {"FSE099-180G", nullptr},
     .steps = {{.type = MSG_PSU_PRESENT,
                .logs = {{kWarn, "[kel_psu_serv_type_get] can't find type data"}},
                .status = PSU_ST_NON_PRESENT}}},
};

INSTANTIATE_TEST_SUITE_P(, PsuServScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed LED write is not retried while the LED state stays the same; the
// next change of the state is written.
TEST_F(PsuServ, FailedLedWriteWaitsForTheNextChange) {
    start(kAllIn, kGood, kGood);
    ASSERT_EQ(mkdir(KEL_POWER_LED, 0755), 0);
    send(MSG_PSU_PRESENT, 0);
    EXPECT_EQ(
        logged_until_marker(),
        (Logs{{kDebug, "The psu 1 was present, and work normal."},
              {kWarn, std::string("Failed to open ") + KEL_POWER_LED + " (Is a directory)\n"}}));
    EXPECT_EQ(status(0), PSU_ST_NORMAL);
    ASSERT_EQ(rmdir(KEL_POWER_LED), 0);
    sb().write_file(KEL_POWER_LED, "x");

    send(MSG_PSU_PRESENT, 1);  // still 2: nothing written
    EXPECT_EQ(logged_until_marker(), (Logs{{kDebug, "The psu 2 was present, and work normal."}}));
    EXPECT_EQ(sb().read_file(KEL_POWER_LED), "x");

    send(MSG_INTR, 1, 3);  // 2 -> 1
    EXPECT_EQ(logged_until_marker(), (Logs{{kWarn, "The psu 2 is warning by over currents.\n"}}));
    EXPECT_EQ(sb().read_file(KEL_POWER_LED), std::string("1") + std::string(3, '\0'));
}

TEST_F(PsuServ, DispatchNotificationChangesNothing) {
    start(kEmpty2, kGood);
    send(MSG_PSU_PRESENT, 0);
    logged_until_marker();
    send(MSG_INTR, 0, 0, KEL_SERV_SRC_PS1);
    send(MSG_INTR, 0, 0, KEL_SERV_SRC_PS2);
    EXPECT_EQ(logged_until_marker(), (Logs{{kDebug, "PS1 interrupt has handled\n"},
                                           {kDebug, "PS2 interrupt has handled\n"}}));
    int32_t items[PSU_POS_NUM];
    kel_psu_serv_intr_cache_get(items);
    for (int32_t v : items) EXPECT_EQ(v, 0);
    EXPECT_EQ(status(0), PSU_ST_NORMAL);
}

// A record whose source is not one this process hands out (another process's
// address, none, or an equal text elsewhere) is unknown whatever its type: the
// service never reads behind the pointer, and nothing changes.
TEST_F(PsuServ, ForeignSourcesAreUnknown) {
    start(kEmpty2, kGood);
    send(MSG_PSU_PRESENT, 0);
    logged_until_marker();
    char ps1[] = "PS1";
    char queue[] = "/sys_psu_mq";
    const char *foreign = reinterpret_cast<const char *>(uintptr_t{0x4141414141414141});
    const uint8_t types[] = {MSG_INTR, MSG_PSU_NON_PRESENT, MSG_INTR_RECOVERY};
    for (const char *source : {foreign, static_cast<const char *>(nullptr),
                               static_cast<const char *>(ps1), static_cast<const char *>(queue)})
        for (uint8_t type : types) send(type, 0, 1, source);
    Logs expected;
    for (int i = 0; i < 4; i++)
        for (uint8_t type : types)
            expected.push_back({kWarn, "Receive an unknown message " + std::to_string(type) +
                                           " from /sys_psu_mq\n"});
    EXPECT_EQ(logged_until_marker(), expected);
    int32_t items[PSU_POS_NUM];
    kel_psu_serv_intr_cache_get(items);
    for (int32_t v : items) EXPECT_EQ(v, 0);
    EXPECT_EQ(status(0), PSU_ST_NORMAL);
}

TEST_F(PsuServ, MalformedMessagesAreUnknown) {
    start(kEmpty2, kGood);
    struct Case {
        uint8_t type;
        int index = 0;
        int item = 0;
    };
    const Case cases[] = {
        {.type = MSG_INTR, .index = 2},
        {.type = MSG_INTR, .index = -1},
        {.type = MSG_INTR, .item = 10},
        {.type = MSG_INTR, .index = 1, .item = -1},
        {.type = MSG_INTR_RECOVERY, .item = 12},
        {.type = MSG_PSU_PRESENT, .index = 2},
        {.type = MSG_PSU_NON_PRESENT, .index = -5},
        {.type = MSG_PSU_POWER_ON, .index = 1000},
        {.type = 7},
        {.type = 0},
        {.type = 204},
    };
    for (const Case &c : cases) {
        send(c.type, c.index, c.item);
        Logs expected{{kWarn, "Receive an unknown message " + std::to_string(c.type) +
                                  " from /sys_psu_mq\n"}};
        EXPECT_EQ(logged_until_marker(), expected)
            << int(c.type) << " " << c.index << " " << c.item;
    }
    int32_t items[PSU_POS_NUM];
    kel_psu_serv_intr_cache_get(items);
    for (int32_t v : items) EXPECT_EQ(v, 0);
    EXPECT_EQ(status(0), PSU_ST_NON_PRESENT);
    EXPECT_EQ(status(1), PSU_ST_NON_PRESENT);
}

TEST_F(PsuServ, InitStopsAtFirstFailure) {
    struct Case {
        bool word = true, brd_type = true, queue = true;  // the pieces in place
        int result;
    };
    // Each missing piece ends the initialisation with its error; later steps are not run.
    const Case cases[] = {
        {.word = false, .result = -ENOENT},
        {.brd_type = false, .result = -ENOENT},
        {.queue = false, .result = -ENOENT},
    };
    for (const Case &c : cases) {
        unlink(KEL_PSU_EN_STATUS_FLD);
        unlink(KEL_BRD_TYPE);
        mq_unlink(kQueue);
        if (c.word) set_word(status_word(true, true, true, true));
        if (c.brd_type) sb().write_file(KEL_BRD_TYPE, "0x1\n");
        if (c.queue) make_queue();
        mqd_t mqd = static_cast<mqd_t>(1234);
        EXPECT_EQ(kel_psu_serv_init(kQueue, &mqd), c.result);
        EXPECT_EQ(mqd, static_cast<mqd_t>(1234));
        EXPECT_EQ(kel_psu_init_done.load(), 0);
    }
}

}  // namespace
