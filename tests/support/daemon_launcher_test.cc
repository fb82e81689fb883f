// The launcher against stand-in daemons: shell scripts that detach the way the
// daemons do (a copy of themselves made session leader, the started process
// waiting until the copy is ready) under a name of their own.
#include "daemon_launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr char kBin[] = "/run/kit/stand-in";
constexpr char kName[] = "stand-in";

// The detached copy sets its SIGTERM trap (a whole trap command, "" for the
// default action), runs before_ready, reports ready and idles.
std::string stand_in(const std::string &trap, const std::string &before_ready = "") {
    return "#!/bin/sh\n"
           "if [ \"$1\" = run ]; then\n" +
           trap + "\n" + before_ready +
           "\n"
           "    : > /run/kit/ready\n"
           "    while :; do sleep 0.02; done\n"
           "fi\n"
           "setsid \"$0\" run &\n"
           "while [ ! -e /run/kit/ready ]; do sleep 0.01; done\n";
}

struct Stat {
    std::string comm;
    long ppid = 0, session = 0;
};

Stat stat_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    Stat st;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return st;
    st.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    long pgrp;
    rest >> state >> st.ppid >> pgrp >> st.session;
    return st;
}

class DaemonLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_ = std::make_unique<vboard::Sandbox>();
        board_ = std::make_unique<vboard::Board>(*sb_);
        board_->start();
    }
    void TearDown() override { daemon_.reset(); }

    kel_test::Daemon &daemon(const std::string &script) {
        sb_->write_file(kBin, script, 0755);
        daemon_ = std::make_unique<kel_test::Daemon>(*board_, kBin);
        return *daemon_;
    }

    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<kel_test::Daemon> daemon_;
};

struct TermCase {
    const char *name;
    const char *trap;
    int status;  // what the shell exits with on SIGTERM
};

void PrintTo(const TermCase &c, std::ostream *os) {
    *os << c.name;
}

class DaemonLauncherTerm : public DaemonLauncher, public ::testing::WithParamInterface<TermCase> {};

// The process found is the detached copy, re-parented to this process (the
// sandbox's init) and leading its own session, never the starter, which has
// ended; SIGTERM ends it with the status it exits with.
TEST_P(DaemonLauncherTerm, FindsTheDetachedCopyAndEndsItWithSigterm) {
    kel_test::Daemon &d = daemon(stand_in(GetParam().trap));
    ASSERT_TRUE(d.start()) << d.failure();
    EXPECT_EQ(d.starter_status(), std::optional<int>(0));
    EXPECT_EQ(d.name(), kName);
    const Stat st = stat_of(d.pid());
    EXPECT_EQ(st.comm, kName);
    EXPECT_EQ(st.ppid, getpid());
    EXPECT_EQ(st.session, d.pid());
    EXPECT_TRUE(d.running());

    EXPECT_EQ(d.terminate(), std::optional<int>(GetParam().status));
    EXPECT_FALSE(d.running());
    EXPECT_FALSE(sb_->alive(d.pid()));
}

INSTANTIATE_TEST_SUITE_P(, DaemonLauncherTerm,
                         ::testing::Values(TermCase{"DefaultAction", "", 128 + 15},
                                           TermCase{"Trapped", "trap 'exit 7' TERM", 7}),
                         [](const auto &info) { return std::string(info.param.name); });

// A daemon that ignores SIGTERM is killed once the wait is over.
TEST_F(DaemonLauncher, DaemonStillRunningAfterTheWaitIsKilled) {
    kel_test::Daemon &d = daemon(stand_in("trap '' TERM"));
    ASSERT_TRUE(d.start()) << d.failure();
    EXPECT_EQ(d.terminate(vboard::Millis(200)), std::optional<int>());
    EXPECT_FALSE(d.running());
    EXPECT_FALSE(sb_->alive(d.pid()));
}

// The starter's status is the start-up's outcome: no daemon is looked for.
TEST_F(DaemonLauncher, FailedStartupGivesTheStartersStatus) {
    kel_test::Daemon &d = daemon("#!/bin/sh\nexit 3\n");
    EXPECT_FALSE(d.start());
    EXPECT_EQ(d.starter_status(), std::optional<int>(3));
    EXPECT_EQ(d.pid(), 0);
    EXPECT_EQ(d.failure(), "stand-in: start-up failed, status 3");
}

// A starter that never reports is killed after the wait.
TEST_F(DaemonLauncher, StarterThatNeverEndsIsKilled) {
    sb_->write_file(kBin, "#!/bin/sh\nwhile :; do sleep 0.01; done\n", 0755);
    kel_test::Started s = kel_test::start_daemon(*sb_, {kBin}, kName, vboard::Millis(200));
    EXPECT_EQ(s.starter_status, std::optional<int>());
    EXPECT_EQ(s.pid, 0);
    EXPECT_EQ(s.failure, "stand-in: the starter did not end within 200 ms");
    EXPECT_EQ(sb_->find_process(kName, vboard::Millis(0)), std::optional<pid_t>());
}

// Only a GPE enabled since start() counts: an earlier write does not, as it
// would not for a daemon started again.
TEST_F(DaemonLauncher, WaitsForGpesEnabledSinceStart) {
    { std::ofstream("/sys/firmware/acpi/interrupts/gpe47") << "enable"; }
    kel_test::Daemon &d =
        daemon(stand_in("", "printf enable > /sys/firmware/acpi/interrupts/gpe01"));
    EXPECT_TRUE(d.start({.gpes = {0x01}})) << d.failure();
    EXPECT_EQ(d.terminate(), std::optional<int>(128 + 15));
    sb_->remove("/run/kit/ready");

    EXPECT_FALSE(d.start({.gpes = {0x01, 0x47}, .timeout = vboard::Millis(300)}));
    EXPECT_EQ(d.failure(), "stand-in: /sys/firmware/acpi/interrupts/gpe47 never enabled");
    EXPECT_NE(d.pid(), 0);
}

}  // namespace
