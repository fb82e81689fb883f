// The poll thread's detection pass, its message order and its period, run in
// this process on plain files at the board's paths.
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "kel_psu_polld.h"
#include "kel_psu_servd.h"
#include "psu_test_util.h"
#include "test_thread.h"

namespace {

using psu_test::kQueue;
using psu_test::kWarn;
using psu_test::LogEntry;
using psu_test::status_word;

constexpr int32_t N = PSU_ST_NORMAL, P = PSU_ST_NO_POWER, X = PSU_ST_NON_PRESENT, F = PSU_ST_FAULT;

class PsuPoll : public psu_test::PsuTest {
  protected:
    void SetUp() override {
        PsuTest::SetUp();
        if (IsSkipped()) return;
        for (int i = 0; i < PSU_NUM; i++) {
            make_hwmon(i, "FSE048-180G");
            kel_psu_driver_init[i] = 1;
            ASSERT_GE(kel_psu_serv_file_path_rename(static_cast<unsigned>(i)), 0);
        }
    }

    void reset_items() {
        for (int i = 0; i < PSU_NUM; i++)
            for (int item = 0; item < PSU_ITEM_NUM; item++) set_item(i, item, "0\n");
    }
};

// Items read "0" unless a row says otherwise; masks have bit i for PSU i.
struct DetectCase {
    const char *name;
    int word;
    int32_t status[PSU_NUM];
    std::vector<int> cached = {};                           // positions recorded active
    std::vector<std::pair<int, const char *>> values = {};  // position, attribute text
    std::vector<int> unreadable = {};                       // positions whose attribute is gone
    int32_t power_on = 0, present = 0, non_present = 0;
    std::vector<int> fault = {}, recovery = {};
};

std::vector<int> positions(const int32_t flags[PSU_POS_NUM]) {
    std::vector<int> out;
    for (int pos = 0; pos < PSU_POS_NUM; pos++)
        if (flags[pos]) out.push_back(pos);
    return out;
}

std::vector<int> psu_items(int index) {
    std::vector<int> out;
    for (int item = 0; item < PSU_ITEM_NUM; item++) out.push_back(index * PSU_ITEM_NUM + item);
    return out;
}

const int kAllOk = status_word(false, false, false, false);
const int kUnpowered = status_word(false, true, false, true);
const int kGone = status_word(true, true, true, true);

const DetectCase kDetectCases[] = {
    {.name = "unchanged", .word = kAllOk, .status = {N, F}, .cached = {5}, .values = {{5, "1\n"}}},
    {.name = "inserted whatever the power",
     .word = status_word(false, true, false, false),
     .status = {X, X},
     .present = 0b11},
    {.name = "still absent", .word = kGone, .status = {X, X}},
    {.name = "still unpowered, items not read",
     .word = kUnpowered,
     .status = {P, P},
     .unreadable = psu_items(0)},
    {.name = "power returns", .word = kAllOk, .status = {P, P}, .power_on = 0b11},
    {.name = "unpowered removed", .word = kGone, .status = {P, P}, .non_present = 0b11},
    {.name = "in service loses power",
     .word = kUnpowered,
     .status = {N, F},
     .values = {{3, "1\n"}, {13, "1\n"}},
     .present = 0b11},
    {.name = "pulled out, items unreadable",
     .word = status_word(true, true, false, false),
     .status = {N, N},
     .unreadable = psu_items(0),
     .non_present = 0b01},
    {.name = "one PSU unreadable, the other faults",
     .word = kAllOk,
     .status = {N, N},
     .values = {{0, "1\n"}, {13, "1\n"}},
     .unreadable = {5},
     .fault = {13}},
    {.name = "PS2 curr2_max_alarm",
     .word = kAllOk,
     .status = {N, N},
     .values = {{13, "1\n"}},
     .fault = {13}},
    {.name = "value 2 counts as recovery",
     .word = kAllOk,
     .status = {N, N},
     .values = {{4, "2\n"}},
     .recovery = {4}},
    {.name = "item clears",
     .word = kAllOk,
     .status = {N, F},
     .cached = {12, 19},
     .values = {{19, "1\n"}},
     .recovery = {12}},
    {.name = "power returns with an item recorded",
     .word = kAllOk,
     .status = {P, N},
     .cached = {1},
     .power_on = 0b01,
     .recovery = {1}},
    {.name = "inserted and removed together",
     .word = status_word(false, false, true, true),
     .status = {X, N},
     .present = 0b01,
     .non_present = 0b10},
};

TEST_F(PsuPoll, DetectionTable) {
    for (const DetectCase &c : kDetectCases) {
        reset_items();
        set_word(c.word);
        for (int i = 0; i < PSU_NUM; i++) {
            kel_psu_serv_cache_update(static_cast<unsigned>(i), c.status[i], -1);
            kel_psu_serv_intr_cache_clear(static_cast<unsigned>(i));
        }
        for (int pos : c.cached) kel_psu_serv_intr_cache_update(pos / 10, pos % 10, 1);
        for (const auto &[pos, text] : c.values) set_item(pos / 10, pos % 10, text);
        for (int pos : c.unreadable) unlink(kel_psu_serv_data[pos / 10].item_path[pos % 10]);

        kel_psu_poll_result r;
        memset(&r, 0, sizeof(r));
        ASSERT_EQ(kel_psu_poll_detect_module_status(&r.power_on, &r.present, &r.non_present,
                                                    r.fault, r.recovery),
                  0)
            << c.name;
        EXPECT_EQ(r.power_on, c.power_on) << c.name;
        EXPECT_EQ(r.present, c.present) << c.name;
        EXPECT_EQ(r.non_present, c.non_present) << c.name;
        EXPECT_EQ(positions(r.fault), c.fault) << c.name;
        EXPECT_EQ(positions(r.recovery), c.recovery) << c.name;
    }
}

TEST_F(PsuPoll, UnreadableStatusWordFailsThePass) {
    kel_psu_serv_cache_update(0, N, -1);
    kel_psu_poll_result r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(kel_psu_poll_detect_module_status(&r.power_on, &r.present, &r.non_present, r.fault,
                                                r.recovery),
              -ENOENT);
}

struct Sent {
    int type, index, item;
    bool operator==(const Sent &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Sent &s) {
    return os << "{" << s.type << "," << s.index << "," << s.item << "}";
}

TEST_F(PsuPoll, MessagesInFixedOrder) {
    mqd_t q = make_queue();
    kel_psu_poll_result r;
    memset(&r, 0, sizeof(r));
    r.power_on = 2;
    r.present = 1;
    r.non_present = 2;
    r.fault[3] = r.fault[13] = 1;
    r.recovery[0] = r.recovery[19] = 1;
    kel_serv_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.source = kQueue;
    kel_psu_poll_result_send(r, &msg, q);

    std::vector<Sent> got;
    kel_serv_msg in;
    while (mq_receive(q, reinterpret_cast<char *>(&in), sizeof(in), nullptr) == sizeof(in)) {
        got.push_back({in.type, in.index, in.item});
        EXPECT_EQ(in.source, kQueue);
        EXPECT_EQ(in.value, 0);
    }
    EXPECT_EQ(got, (std::vector<Sent>{{202, 1, 0},
                                      {200, 0, 0},
                                      {201, 1, 0},
                                      {1, 0, 3},
                                      {1, 1, 3},
                                      {203, 0, 0},
                                      {203, 1, 9}}));
}

TEST_F(PsuPoll, QueueOpenAndSendFailuresAreLogged) {
    mqd_t q = static_cast<mqd_t>(1234);
    EXPECT_EQ(kel_psu_poll_msq_open("/psu_no_queue", &q), -ENOENT);
    EXPECT_EQ(q, static_cast<mqd_t>(1234));

    mqd_t full = make_queue(1, "/psu_full");
    mqd_t read_only = mq_open("/psu_full", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(read_only, static_cast<mqd_t>(-1));
    kel_serv_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.source = "/psu_full";
    kel_psu_poll_msq_send(&msg, full);
    kel_psu_poll_msq_send(&msg, full);
    kel_psu_poll_msq_send(&msg, read_only);
    EXPECT_EQ(
        logged_until_marker(),
        (std::vector<LogEntry>{
            {kWarn, "Failed to open message queue /psu_no_queue (No such file or directory)\n"},
            {kWarn, "Message queue /psu_full is full\n"},
            {kWarn, "Failed to send message to /psu_full (Bad file descriptor)\n"}}));
}

// Nothing is read or sent before the service is up; then a difference that
// persists is posted again every second.
TEST_F(PsuPoll, WaitsForServiceThenPostsEverySecond) {
    mqd_t q = make_queue();
    set_word(status_word(false, false, true, true));
    kel_psu_serv_cache_init();
    kel_test::TestThread poll(kel_psu_polld, const_cast<char *>(kQueue));
    ASSERT_TRUE(poll.started());

    auto receive = [&](int ms, kel_serv_msg *m) {
        timespec dl;
        clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_sec += ms / 1000;
        dl.tv_nsec += (ms % 1000) * 1000000L;
        if (dl.tv_nsec >= 1000000000L) dl.tv_sec++, dl.tv_nsec -= 1000000000L;
        // q is non-blocking; a blocking descriptor serves the timed wait.
        mqd_t b = mq_open(kQueue, O_RDONLY | O_CLOEXEC);
        ssize_t n = mq_timedreceive(b, reinterpret_cast<char *>(m), sizeof(*m), nullptr, &dl);
        mq_close(b);
        return n;
    };
    kel_serv_msg m;
    EXPECT_EQ(receive(1500, &m), -1) << "a message before the service was up";
    kel_psu_init_done.store(1);
    ASSERT_EQ(receive(3000, &m), 32);
    auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(m.type, MSG_PSU_PRESENT);
    EXPECT_EQ(m.index, 0);
    ASSERT_EQ(receive(3000, &m), 32);
    auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_EQ(m.type, MSG_PSU_PRESENT);
    EXPECT_GE(gap, std::chrono::milliseconds(900));
    EXPECT_LE(gap, std::chrono::milliseconds(2500));
    mq_close(q);
}

}  // namespace
