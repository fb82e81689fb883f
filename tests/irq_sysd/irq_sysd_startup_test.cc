// kel_irq_sysd's start-up as seen from outside: detaching, scheduling, queues,
// the order of its first writes.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "irq_sysd_e2e_fixture.h"

using namespace irq_test;

TEST_F(IrqSysdE2e, StartupDetachesAndRunsEveryThreadAtFifo90) {
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);

    auto st = proc_stat(proc + "/stat");
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)[4], "1") << "re-parented to the sandbox's init";
    EXPECT_EQ((*st)[6], std::to_string(pid)) << "leads its own session";
    EXPECT_EQ((*st)[19], std::to_string(own_nice - 1)) << "niceness";
    char cwd[64] = {};
    EXPECT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof(cwd) - 1), 0);
    EXPECT_STREQ(cwd, "/");
    for (int fd = 0; fd <= 2; fd++) EXPECT_EQ(fd_target(pid, fd), "/dev/null") << fd;
    // Nothing it opened leaks into the fan-control script it may start. Skipped:
    // what it got from its launcher, which this process hands down too.
    const std::vector<int> own = open_fds(getpid());
    for (int fd : open_fds(pid)) {
        bool handed_down =
            std::find(own.begin(), own.end(), fd) != own.end() && !close_on_exec(getpid(), fd);
        if (fd <= 2 || handed_down) continue;
        EXPECT_TRUE(close_on_exec(pid, fd)) << fd << " " << fd_target(pid, fd);
    }

    // Main thread, SIGTERM waiter and the five logging services at least; threads
    // that have ended on their own are gone from the list.
    auto tids = tasks(pid);
    EXPECT_GE(tids.size(), 7u);
    for (pid_t tid : tids) {
        auto t = proc_stat(proc + "/task/" + std::to_string(tid) + "/stat");
        if (!t) continue;
        EXPECT_EQ((*t)[41], "1") << "SCHED_FIFO, task " << tid;
        EXPECT_EQ((*t)[40], "90") << "task " << tid;
    }
}

// Queues first, then the eight controls with their start-up values, then the
// seven fan LEDs off, in table order, before any thread touches the board.
TEST_F(IrqSysdE2e, StartupCreatesQueuesThenWritesControlsAndLeds) {
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);

    // The poll threads may have posted already.
    expect_queues_as_created(false);
    barrier();
    long last = -1;
    for (const char *q : kQueues) {
        const std::string text = std::string("Create message queue ") + q + "\n";
        EXPECT_EQ(count(text, kDebug), 1u) << text;
        long at = index_of(text, kDebug);
        EXPECT_GT(at, last) << text;
        last = at;
    }

    std::vector<Write> expected;
    for (const Source &s : kSources) expected.push_back({s.ctrl_path, dec_field(s.init)});
    for (const char *led : kLeds) expected.push_back({led, dec_field(0)});
    std::vector<Write> first;
    for (auto &e : writes())
        if (first.size() < expected.size()) first.push_back({e.path, e.bytes});
    ASSERT_EQ(first.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(first[i].path, expected[i].path) << i;
        EXPECT_EQ(first[i].bytes, expected[i].bytes) << expected[i].path;
    }
}

// A leftover queue goes with its stale records; the new one is served, also
// records of unknown type, which do not stop the service.
TEST_F(IrqSysdE2e, StartupReplacesLeftoverQueue) {
    msq_leftover("/sys_pcie_mq", 7);
    ASSERT_EQ(msq_info("/sys_pcie_mq")->curmsgs, 1);
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);

    auto info = msq_info("/sys_pcie_mq");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->maxmsg, 64);
    EXPECT_EQ(info->mode, 0600u);
    for (int n = 1; n <= 2; n++) {
        ASSERT_TRUE(msq_post("/sys_pcie_mq", 5));
        EXPECT_TRUE(wait_count("Receive an unknown message 5 from /sys_pcie_mq\n", kWarn,
                               static_cast<size_t>(n)))
            << log().dump();
    }
    EXPECT_EQ(count("Receive an unknown message 7 from /sys_pcie_mq\n", kWarn), 0u);
    EXPECT_EQ(count("Create message queue /sys_pcie_mq\n", kDebug), 1u);
}
