// The core of kel_irq_sysd in-process: queues, the interrupt service routine
// and the dispatch step, on plain files at the attribute paths.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "irq_sysd_core_fixture.h"
#include "irq_sysd_test_util.h"
#include "kel_irq_sysd.h"
#include "kel_sys_serv_daemon.h"

using namespace irq_test;

namespace {

// The lines of this priority that end with suffix, in arrival order.
std::vector<std::string> lines_ending(const vboard::Syslog &log, const std::string &suffix,
                                      int prio) {
    std::vector<std::string> out;
    // The length test has to come first: both sizes are unsigned, so for a text shorter than the
    // suffix the subtraction would wrap and compare() would throw.
    for (const auto &l : log.lines())
        if (l.priority == prio && l.text.size() >= suffix.size() &&
            l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(l.text);
    return out;
}

}  // namespace

TEST_F(IrqSysdCore, QueuesCreatedOncePerNameOwnerOnlyAndSharedByPs2) {
    // One queue name is already taken before init runs, yet the expectations below are the same
    // for it as for the others.
    msq_leftover("/sys_pcie_mq", 7);
    ASSERT_EQ(kel_irq_sys_msq_init(), 0);
    barrier();

    // One line is expected per queue name, not per table row, so creating the shared queue a
    // second time would show up as an extra line.
    std::vector<std::string> expected_logs;
    for (const char *q : kQueues)
        expected_logs.push_back(std::string("Create message queue ") + q + "\n");
    EXPECT_EQ(lines_ending(log(), "\n", kDebug), expected_logs) << log().dump();
    expect_queues_as_created(true);
    EXPECT_EQ(kel_sys_serv_data[3].msq_id, kel_sys_serv_data[4].msq_id);
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        const kel_sys_serv_item &row = kel_sys_serv_data[i];
        struct mq_attr attr = {};
        ASSERT_EQ(mq_getattr(row.msq_id, &attr), 0) << row.name;
        EXPECT_EQ(attr.mq_flags, O_NONBLOCK) << row.name;
        EXPECT_EQ(fcntl(row.msq_id, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << row.name;
        char buf[32];
        // EBADF is the answer for a descriptor not opened for reading, so this checks the access
        // mode and does not depend on what the queue holds.
        EXPECT_EQ(mq_receive(row.msq_id, buf, sizeof(buf), nullptr), -1) << "write-only";
        EXPECT_EQ(errno, EBADF);
    }
}

// One failing create call: the return value is a negated errno, and logs holds the warnings in the
// order they must arrive.
struct CreateFailure {
    const char *label;
    const char *name;
    const char *msg_max;  // fs.mqueue.msg_max to set first, or null
    int ret;
    std::vector<std::string> logs;
};

std::ostream &operator<<(std::ostream &os, const CreateFailure &c) {
    return os << c.label;
}

class IrqSysdCreateFailure : public IrqSysdCore,
                             public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(IrqSysdCreateFailure, LoggedReturnedAndDescriptorCleared) {
    const CreateFailure &c = GetParam();
    // The temporary stream is closed at the end of this statement, so the kernel has the new limit
    // before the create call below.
    if (c.msg_max) std::ofstream("/proc/sys/fs/mqueue/msg_max") << c.msg_max;
    // 42 is a marker: had the call left its output alone, the check for -1 would fail.
    mqd_t q = 42;
    EXPECT_EQ(kel_irq_sys_msq_create(c.name, &q), c.ret);
    EXPECT_EQ(q, static_cast<mqd_t>(-1));
    barrier();
    EXPECT_EQ(lines_ending(log(), "\n", kWarn), c.logs) << log().dump();
}

// With a limit of 10 the create is refused, whereas the same queue takes 64 messages in
// IsrDropsWhatCannotBeSent. The second case expects two warnings, which shows that the old queue
// is removed first and that a failure there does not stop the create attempt.
INSTANTIATE_TEST_SUITE_P(
    IrqSysd, IrqSysdCreateFailure,
    ::testing::Values(
        CreateFailure{"OverTheSystemLimit",
                      "/sys_vrhot_mq",
                      "10",
                      -EINVAL,
                      {"Failed to create message queue /sys_vrhot_mq (Invalid argument)\n"}},
        CreateFailure{"UnusableName",
                      "/bad/name",
                      nullptr,
                      -EACCES,
                      {"Failed to destroy message queue /bad/name (Permission denied)\n",
                       "Failed to create message queue /bad/name (Permission denied)\n"}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(IrqSysdCore, IsrPostsZeroFilledIntrRecordAtPriorityZero) {
    mqd_t q;
    ASSERT_EQ(kel_irq_sys_msq_create("/sys_usb_fault_mq", &q), 0);
    static const char kName[] = "USB";
    ASSERT_EQ(kel_irq_sys_isr(kName, "/sys_usb_fault_mq", q), 0);

    // A separate descriptor is opened for reading. Being non-blocking, it makes a missing message
    // fail the test instead of hanging it.
    mqd_t r = mq_open("/sys_usb_fault_mq", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(r, static_cast<mqd_t>(-1));
    alignas(kel_serv_msg) unsigned char got[32];
    // Starts at a value other than 0, so the final check proves that mq_receive stored the
    // priority.
    unsigned prio = 99;
    ASSERT_EQ(mq_receive(r, reinterpret_cast<char *>(got), sizeof(got), &prio), 32);
    mq_close(r);
    kel_serv_msg expected;
    // memset also clears any padding, which matters because memcmp below compares all 32 bytes.
    // The source field is compared as an address, so the record must carry the kName pointer
    // itself, not a copy of the text.
    memset(&expected, 0, sizeof(expected));
    expected.type = MSG_INTR;
    expected.source = kName;
    EXPECT_EQ(memcmp(got, &expected, sizeof(got)), 0);
    EXPECT_EQ(prio, 0u);
}

TEST_F(IrqSysdCore, IsrDropsWhatCannotBeSent) {
    mqd_t q;
    ASSERT_EQ(kel_irq_sys_msq_create("/sys_vrhot_mq", &q), 0);
    // The loop fills the queue exactly: calls 1 to 64 succeed, and the 65th gets -EAGAIN instead
    // of blocking.
    for (int i = 0; i < 64; i++) ASSERT_EQ(kel_irq_sys_isr("VRHOT", "/sys_vrhot_mq", q), 0) << i;
    EXPECT_EQ(kel_irq_sys_isr("VRHOT", "/sys_vrhot_mq", q), -EAGAIN);
    EXPECT_EQ(kel_irq_sys_isr("VRHOT", "/nowhere", static_cast<mqd_t>(-1)), -EBADF);
    barrier();
    EXPECT_EQ(
        lines_ending(log(), "\n", kWarn),
        (std::vector<std::string>{"Message queue /sys_vrhot_mq is full\n",
                                  "Failed to send message to /nowhere (Bad file descriptor)\n"}))
        << log().dump();
    // Still 64, so the refused message neither replaced nor removed a queued one.
    EXPECT_EQ(msq_info("/sys_vrhot_mq")->curmsgs, 64);
}

struct DispatchCase {
    const char *label;
    std::vector<int> asserted;  // rows whose status reads 0
};

std::ostream &operator<<(std::ostream &os, const DispatchCase &c) {
    return os << c.label;
}

class IrqSysdDispatch : public IrqSysdCore, public ::testing::WithParamInterface<DispatchCase> {};

// Every asserted row, in table order: its control written 0, its arrival logged
// and one MSG_INTR with its own name on its queue; the other rows untouched.
TEST_P(IrqSysdDispatch, HandlesEveryAssertedSourceInTableOrder) {
    const std::vector<int> &asserted = GetParam().asserted;
    // A status of 0 means asserted. The control files start out empty so that a later read can
    // tell "never written" from a written 0.
    for (int i = 0; i < 8; i++) {
        bool on = std::find(asserted.begin(), asserted.end(), i) != asserted.end();
        sb().write_file(kSources[i].status_path, on ? "0\n" : "1\n");
        sb().write_file(kSources[i].ctrl_path, "");
    }
    // Init has to precede the dispatch because it fills in the queue descriptors of the table
    // rows. Clearing the log then drops what has been captured of the creation messages.
    ASSERT_EQ(kel_irq_sys_msq_init(), 0);
    log().clear();

    EXPECT_EQ(kel_irq_sys_dispatch("kel_acpi PNP0C01:00 00000001 00000000", nullptr), 0);
    barrier();

    // The comparison is sensitive to order, so the case lists must be ascending: {3, 7} expects
    // the line of row 3 before that of row 7.
    std::vector<std::string> arrivals;
    for (int i : asserted)
        arrivals.push_back(std::string(kSources[i].name) + " interrupt arrivals\n");
    EXPECT_EQ(lines_ending(log(), " interrupt arrivals\n", kDebug), arrivals);
    // Finding no asserted source still returns 0 above; the only trace is this one warning. With
    // at least one source, no warning may appear.
    std::vector<std::string> warnings;
    if (asserted.empty())
        warnings.push_back("Receive an unknown interrupt from system interrput\n");
    EXPECT_EQ(lines_ending(log(), "\n", kWarn), warnings) << log().dump();

    for (int i = 0; i < 8; i++) {
        bool on = std::find(asserted.begin(), asserted.end(), i) != asserted.end();
        EXPECT_EQ(sb().read_file(kSources[i].ctrl_path), on ? dec_field(0) : "")
            << kSources[i].name;
    }
    // Both vectors hold pointers, so they are compared by address: each message must carry its
    // table row's own name pointer. Rows 3 and 4 share a queue, so with every source asserted that
    // queue must yield two messages, row 3 first.
    for (const char *q : kQueues) {
        std::vector<const char *> expected, got;
        for (int i : asserted)
            if (strcmp(kSources[i].msq, q) == 0) expected.push_back(kel_sys_serv_data[i].name);
        for (const kel_serv_msg &m : msq_drain(q)) {
            EXPECT_EQ(m.type, MSG_INTR);
            // The OR is 0 only if all three fields are 0.
            EXPECT_EQ(m.index | m.value | m.item, 0);
            got.push_back(m.source);
        }
        EXPECT_EQ(got, expected) << q;
    }
}

INSTANTIATE_TEST_SUITE_P(IrqSysd, IrqSysdDispatch,
                         ::testing::Values(DispatchCase{"Ps1AndFan", {3, 7}},
                                           DispatchCase{"Ps2OnThePsuQueue", {4}},
                                           DispatchCase{"EverySource", {0, 1, 2, 3, 4, 5, 6, 7}},
                                           DispatchCase{"NoSource", {}}),
                         [](const auto &info) { return std::string(info.param.label); });

// A start-up that fails while it holds the exit claim quits with its code, even
// when a SIGTERM has meanwhile set the terminator going: the terminator waits for
// the claim and never gets it.
TEST_F(IrqSysdCore, FailedStartupQuitsBeforeAWaitingTerminator) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // TSan cannot start threads in the child of a threaded process, and the leak
    // check at the child's exit can wait for ever on an allocator lock.
    GTEST_SKIP() << "the sanitizers do not support this fork";
#endif
    for (const Source &s : kSources) sb().write_file(s.ctrl_path, "");
    ASSERT_EQ(kel_irq_sys_msq_init(), 0);
    log().clear();
    fflush(nullptr);  // the child's exit flushes its copy of the buffers
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Shared by the child's two threads; 0 means that the new thread has not stored its id
        // yet. Being static, it can be used by the lambdas without a capture.
        static std::atomic<pid_t> terminator{0};
        // The claim is taken before the thread exists, so the terminator cannot get it first.
        kel_sys_serv_exit_claim();
        pthread_t t;
        auto run = [](void *) -> void * {
            terminator = gettid();
            kel_irq_sys_terminator(SIGTERM);
        };
        // The child reports its own failures through the exit codes 100 and 101, which the
        // parent's check for 254 then rejects. _exit also skips the exit handlers and buffers
        // inherited from the test process.
        if (pthread_create(&t, nullptr, run, nullptr) != 0) _exit(100);
        // Quit once the terminator sleeps, waiting for the claim.
        bool waiting = vboard::wait_until([] {
            pid_t tid = terminator;
            if (tid == 0) return false;
            // The third field of stat is the thread state, and S means sleeping. Splitting at
            // blanks works as long as the thread name in the second field contains none.
            std::ifstream st("/proc/self/task/" + std::to_string(tid) + "/stat");
            std::string f1, f2, state;
            st >> f1 >> f2 >> state;
            return state == "S";
        });
        if (!waiting) _exit(101);
        kel_irq_sys_quit_claimed(-2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Only the low eight bits of an exit code reach the parent, so -2 arrives as 256 - 2 = 254.
    EXPECT_EQ(WEXITSTATUS(status), 254);
    barrier();
    // One quit line and no terminate line show which of the two threads ended the process. The
    // control files must still be empty and the queues still present afterwards.
    EXPECT_EQ(log().count("Quit daemon kel_irq_sysd\n", kDebug), 1u) << log().dump();
    EXPECT_EQ(log().count("Terminate kel_irq_sysd\n", kDebug), 0u) << log().dump();
    for (const Source &s : kSources) EXPECT_EQ(sb().read_file(s.ctrl_path), "") << s.name;
    EXPECT_EQ(msq_names().size(), std::size(kQueues));
}
