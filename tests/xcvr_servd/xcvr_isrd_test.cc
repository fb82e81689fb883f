// The daemon's queue, the dispatch step of the interrupt threads and how the
// interrupt and poll threads end, on plain files.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <vector>

#include "kel_xcvr_isrd.h"
#include "kel_xcvr_polld.h"
#include "kel_xcvr_servd.h"
#include "xcvr_files.h"
#include "kel_sys_serv_msq.h"

namespace {

using xcvr_test::attr_path;
using xcvr_test::kUntouched;
using xcvr_test::pin_text;

const char kQueue[] = "/xcvr_isr_mq";
const std::string U = kUntouched;

// A message that arrives within a second, or none.
std::optional<kel_xcvr_msg> receive(mqd_t mqd) {
    kel_xcvr_msg msg;
    memset(&msg, 0xa5, sizeof(msg));
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    if (mq_timedreceive(mqd, reinterpret_cast<char *>(&msg), sizeof(msg), nullptr, &deadline) !=
        static_cast<ssize_t>(sizeof(msg)))
        return std::nullopt;
    return msg;
}

long queued(mqd_t mqd) {
    struct mq_attr attr = {};
    mq_getattr(mqd, &attr);
    return attr.mq_curmsgs;
}

class XcvrQueue : public xcvr_test::XcvrFiles {};

TEST_F(XcvrQueue, CreatedOwnerOnlyWithRoomForSixtyFour) {
    mqd_t mqd;
    ASSERT_EQ(kel_xcvr_create_msq(kQueue, &mqd), 0);
    struct mq_attr attr = {};
    ASSERT_EQ(mq_getattr(mqd, &attr), 0);
    EXPECT_EQ(attr.mq_maxmsg, 64);
    EXPECT_EQ(attr.mq_msgsize, 8);
    EXPECT_EQ(attr.mq_flags & O_NONBLOCK, 0);
    struct stat st;
    ASSERT_EQ(fstat(mqd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(mqd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(log().wait_for("Create message queue /xcvr_isr_mq\n", 15));
}

TEST_F(XcvrQueue, LeftoverIsReplaced) {
    struct mq_attr attr = {};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 8;
    mqd_t old = mq_open(kQueue, O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attr);
    ASSERT_NE(old, static_cast<mqd_t>(-1));
    ASSERT_EQ(kel_xcvr_isr(0x1, kQueue, old), 0);
    mqd_t mqd;
    ASSERT_EQ(kel_xcvr_create_msq(kQueue, &mqd), 0);
    EXPECT_EQ(queued(mqd), 0);
    mq_close(old);
}

TEST_F(XcvrQueue, CreationFailureIsReported) {
    mqd_t mqd = 7;
    EXPECT_EQ(kel_xcvr_create_msq("no_slash", &mqd), -EINVAL);
    EXPECT_EQ(mqd, static_cast<mqd_t>(-1));
    EXPECT_TRUE(log().wait_for("Failed to create message queue no_slash (Invalid argument)\n", 12));
}

TEST_F(XcvrQueue, PostsEightBytesAndReportsSendFailures) {
    mqd_t reader, writer;
    ASSERT_EQ(kel_xcvr_create_msq(kQueue, &reader), 0);
    ASSERT_EQ(open_msq(kQueue, &writer), 0);
    ASSERT_EQ(kel_xcvr_isr(0x80000001, kQueue, writer), 0);
    auto msg = receive(reader);
    ASSERT_TRUE(msg);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&*msg);
    EXPECT_EQ(bytes[0], MSG_INTR);
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
    EXPECT_EQ(msg->bmap, 0x80000001u);

    EXPECT_EQ(kel_xcvr_isr(0x1, kQueue, static_cast<mqd_t>(-1)), -EBADF);
    EXPECT_TRUE(
        log().wait_for("Failed to send message to /xcvr_isr_mq (Bad file descriptor)\n", 12));
}

// One interrupt thread's dispatch step, with the daemon's queue in place.
class XcvrIsrd : public xcvr_test::XcvrFiles {
  protected:
    void SetUp() override {
        XcvrFiles::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(kel_xcvr_create_msq(kQueue, &xcvrirq_data[0].msq_id), 0);
        ASSERT_EQ(open_msq(kQueue, &writer_), 0);
        kel_xcvr_intr_msk_cache_bmap = 0xffffffff;
    }
    int dispatch(int first) {
        kel_xcvr_isrd_ctx ctx = {first, first == 0 ? 0x47 : 0x02, writer_};
        return kel_xcvr_isrd_dispatch(first == 0 ? kLine47 : kLine02, &ctx);
    }
    mqd_t reader() const { return xcvrirq_data[0].msq_id; }

    static constexpr const char *kLine47 = "kel_acpi PNP0C01:00 00000047 00000000";
    static constexpr const char *kLine02 = "kel_acpi PNP0C01:00 00000002 00000000";
    mqd_t writer_ = -1;
};

TEST_F(XcvrIsrd, SignallingPortsAreMaskedAndPosted) {
    const struct {
        const char *name;
        int first;
        const char *status[2];  // the half's two groups
        uint32_t bmap;
        std::string msk[2];
        const char *text;
    } cases[] = {
        {.name = "port 1",
         .first = 0,
         .status = {"fe\n", "ff\n"},
         .bmap = 1u << 0,
         .msk = {pin_text("fe"), U},
         .text = "1"},
        {.name = "port 24",
         .first = 16,
         .status = {"7f\n", "ff\n"},
         .bmap = 1u << 23,
         .msk = {pin_text("7f"), U},
         .text = "24"},
        {.name = "ports 3 and 12",
         .first = 0,
         .status = {"fb\n", "f7\n"},
         .bmap = (1u << 2) | (1u << 11),
         .msk = {pin_text("fb"), pin_text("f7")},
         .text = "3,12"},
        {.name = "only the low byte counts",
         .first = 0,
         .status = {"1fe\n", "0x3ff\n"},
         .bmap = 1u << 0,
         .msk = {pin_text("fe"), U},
         .text = "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kel_xcvr_intr_msk_cache_bmap = 0xffffffff;
        int g0 = c.first / 8;
        for (int k = 0; k < 2; k++) {
            set_attr(g0 + k, "irq_status", c.status[k]);
            set_attr(g0 + k, "irq_msk", U);
        }
        log().clear();
        ASSERT_EQ(dispatch(c.first), 0);
        EXPECT_EQ(attr(g0, "irq_msk"), c.msk[0]);
        EXPECT_EQ(attr(g0 + 1, "irq_msk"), c.msk[1]);
        EXPECT_EQ(kel_xcvr_intr_msk_cache_bmap, ~c.bmap);
        EXPECT_TRUE(log().wait_for(std::string("Interrupt port ") + c.text + " arrivals.\n", 15));
        auto msg = receive(reader());
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->type, MSG_INTR);
        EXPECT_EQ(msg->bmap, c.bmap);
    }
}

TEST_F(XcvrIsrd, NothingPendingIsAnUnknownInterrupt) {
    for (int g = 0; g < 4; g++) set_attr(g, "irq_status", "ff\n");
    ASSERT_EQ(dispatch(0), 0);
    ASSERT_EQ(dispatch(16), 0);
    EXPECT_TRUE(log().wait_for(
        "Receive unknown interrupt from port1 - port16 (" + std::string(kLine47) + ")\n", 12));
    EXPECT_TRUE(log().wait_for(
        "Receive unknown interrupt from port17 - port32 (" + std::string(kLine02) + ")\n", 12));
    for (int g = 0; g < 4; g++) EXPECT_EQ(attr(g, "irq_msk"), U);
    EXPECT_EQ(kel_xcvr_intr_msk_cache_bmap, 0xffffffff);
    EXPECT_EQ(queued(reader()), 0);
}

TEST_F(XcvrIsrd, FullQueueLosesTheMessageButKeepsTheMask) {
    for (int i = 0; i < KEL_SYS_SERV_MSQ_DEPTH; i++) ASSERT_EQ(kel_xcvr_isr(0, kQueue, writer_), 0);
    set_attr(0, "irq_status", "fe\n");
    set_attr(1, "irq_status", "ff\n");
    EXPECT_EQ(dispatch(0), 0);
    EXPECT_TRUE(log().wait_for("Message queue /xcvr_isr_mq is full\n", 12));
    EXPECT_EQ(attr(0, "irq_msk"), pin_text("fe"));
    EXPECT_EQ(kel_xcvr_intr_msk_cache_bmap, ~1u);
}

TEST_F(XcvrIsrd, FailuresStopTheLoop) {
    set_attr(0, "irq_status", "fe\n");
    sb_->remove(attr_path(1, "irq_status"));
    EXPECT_EQ(dispatch(0), -ENOENT);
    EXPECT_TRUE(log().wait_for(
        "Failed to open " + attr_path(1, "irq_status") + " (No such file or directory)\n", 12));
    EXPECT_EQ(attr(0, "irq_msk"), U);

    set_attr(2, "irq_status", "fe\n");
    set_attr(3, "irq_status", "ff\n");
    refuse_writes(2, "irq_msk");
    EXPECT_EQ(dispatch(16), -ENOSPC);
    EXPECT_EQ(kel_xcvr_intr_msk_cache_bmap, 0xffffffff);
    EXPECT_EQ(queued(reader()), 0);
    EXPECT_TRUE(kel_xcvr_data_lock.try_lock()) << "lock left held";
    kel_xcvr_data_lock.unlock();
}

class XcvrThreads : public xcvr_test::XcvrFiles {
  protected:
    void run(void *(*routine)(void *), void *arg) {
        pthread_t tid;
        ASSERT_EQ(pthread_create(&tid, nullptr, routine, arg), 0);
        pthread_join(tid, nullptr);
    }
};

TEST_F(XcvrThreads, InterruptThreadWithoutQueueQuits) {
    run(kel_xcvr_isrd, &xcvrirq_data[16]);
    EXPECT_TRUE(log().wait_for(
        "Failed to open message queue /xcvr_isr_mq (No such file or directory)\n", 12));
    EXPECT_TRUE(log().wait_for("Quit thread from kel_xcvr_isrd function (port17 - port32)\n", 12));
}

TEST_F(XcvrThreads, PollThreadQuitsOnMissingPresent) {
    for (int g = 0; g < 4; g++) set_attr(g, "present", "ff\n");
    sb_->remove(attr_path(2, "present"));
    run(kel_xcvr_polld, nullptr);
    EXPECT_TRUE(log().wait_for(
        "Failed to open " + attr_path(2, "present") + " (No such file or directory)\n", 12));
    EXPECT_TRUE(log().wait_for(
        "Quit thread from kel_xcvr_polld function (No such file or directory)\n", 15));
    for (int g = 0; g < 4; g++) EXPECT_EQ(attr(g, "rst"), U);
}

}  // namespace
