// vboard-sandbox seen from the host: the command runs in a sandbox of its own
// with the launcher's stdio, its syslog lines reach the log, its status comes
// back, and neither a mount nor a process outlives the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "launcher_host.h"

namespace vboard::test {
namespace {

const std::string kHelper = VBOARD_HELPER;
constexpr Millis kRunWait{60000};
constexpr Millis kEndWait{5000};

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vboard-sandbox needs real root for namespaces";
        mounts_before_ = host_mounts();
    }

    // No mount appeared on the host or stayed, no process of the run lives on.
    void expect_nothing_left() {
        EXPECT_EQ(host_mounts(), mounts_before_);
        EXPECT_TRUE(wait_for([&] { return marked_processes(mark_).empty(); }, kEndWait))
            << marked_processes(mark_).size() << " processes of the run still live";
    }

    // Every process of a run carries this in its environment.
    const std::string mark_ = "VBOARD_LAUNCHER_TEST_MARK=" + std::to_string(getpid());
    ScratchDir dir_;
    std::vector<std::string> mounts_before_;
};

// One run of vboard-sandbox ARGS: "@LOG" stands for a log file in the scratch
// directory, "@HELPER" for the sandbox tests' stand-in process.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;             // the launcher's stdin
    int status;                    // its exit status
    std::string out;               // its stdout, exactly
    std::vector<std::string> err;  // the lines of its stderr, in any order
    std::vector<std::string> log;  // the lines of @LOG in order; none: no file made
};

// The board's paths inside: the log socket, acpid relaying its FIFO (the one
// vboard serve writes its events to) to its socket, and the syslog capture.
const char *const kBoardScript = R"(
test -S /dev/log || { echo "no /dev/log" >&2; exit 1; }
test -p /run/vboard/acpid/events || { echo "no acpid FIFO" >&2; exit 1; }
acpi_listen -c 1 -t 10 >/run/heard &
i=0
while [ ! -s /run/heard ] && [ $i -lt 1000 ]; do
    echo "button/power PBTN 00000080 00000001" >/run/vboard/acpid/events
    sleep 0.01
    i=$((i + 1))
done
wait $! && grep -q PBTN /run/heard || { echo "acpid did not answer" >&2; exit 1; }
logger -p user.warning -t probe "through the capture"
"$1" log 2 helper
exit 7
)";

const Case kCases[] = {
    {"AcpidSyslogAndStatus",
     {"--acpid", "--log", "@LOG", "--", "sh", "-c", kBoardScript, "sh", "@HELPER"},
     "",
     7,
     "",
     {},
     {"<12> probe: through the capture", "<15> helper: line 0", "<15> helper: line 1"}},
    {"LogToStderrAndNoAcpidUnasked",
     {"--log", "-", "--", "sh", "-c",
      R"(test ! -e /var/run/acpid.socket && "$1" log 1 helper && echo out && echo err >&2)", "sh",
      "@HELPER"},
     "",
     0,
     "out\n",
     {"<15> helper: line 0", "err"},
     {}},
    {"StdinThroughPathFoundCommandLogDiscarded",
     {"--", "sh", "-c", R"(logger -t probe dropped; read line; echo "got $line"; exit 3)"},
     "typed\n",
     3,
     "got typed\n",
     {},
     {}},
    {"KilledCommandGives128PlusSignal",
     {"sh", "-c", "kill -TERM $$"},
     "",
     128 + SIGTERM,
     "",
     {},
     {}},
    {"SanitizerReportInsideFailsASuccess",
     {"sh", "-c", R"(echo "==1==ERROR: AddressSanitizer: made up" >/run/vboard/sanitizer/asan.1)"},
     "",
     125,
     "",
     {"vboard: sanitizer report of a spawned process (asan.1):",
      "==1==ERROR: AddressSanitizer: made up"},
     {}},
    {"CommandNotFound",
     {"--acpid", "--", "vboard-no-such-command"},
     "",
     127,
     "",
     {"vboard-sandbox: vboard-no-such-command: No such file or directory"},
     {}},
    {"NoCommand",
     {"--log", "@LOG", "--"},
     "",
     125,
     "",
     {"vboard-sandbox: no command",
      "usage: vboard-sandbox [--acpid] [--log FILE] [--] CMD [ARGS...]"},
     {}},
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class LauncherRuns : public LauncherTest, public ::testing::WithParamInterface<Case> {};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_P(LauncherRuns, AsTheTableSays) {
    const Case &c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string &a : args) a = a == "@LOG" ? dir_.path("log") : a == "@HELPER" ? kHelper : a;
    Stdio io{dir_.path("in"), dir_.path("out"), dir_.path("err"), ""};
    ASSERT_TRUE(write_text(io.in, c.input));
    pid_t pid = start_launcher(args, mark_, io);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, kRunWait), c.status);
    EXPECT_EQ(read_text(io.out), c.out);
    EXPECT_EQ(sorted(lines_of(read_text(io.err))), sorted(c.err)) << read_text(io.err);
    if (c.log.empty())
        EXPECT_NE(access(dir_.path("log").c_str(), F_OK), 0);
    else
        EXPECT_EQ(lines_of(read_text(dir_.path("log"))), c.log);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// The host sees each syslog line in the log as it comes; a signal to the
// launcher ends the sandbox and everything in it, a daemon and acpid too.
struct Ending {
    int sig;
};

void PrintTo(const Ending &e, std::ostream *os) {
    *os << "SIG" << sigabbrev_np(e.sig);
}

class LauncherSignals : public LauncherTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(LauncherSignals, EndTheSandboxWithEverythingInIt) {
    const int sig = GetParam().sig;
    const std::string log = dir_.path("log"), ready = dir_.path("ready");
    const char *script =
        R"("$1" daemon && { "$1" pause & } && logger -t probe "up" && touch "$2" && wait)";
    Stdio io{"/dev/null", dir_.path("out"), dir_.path("err"), ""};
    pid_t pid = start_launcher(
        {"--acpid", "--log", log, "--", "sh", "-c", script, "sh", kHelper, ready}, mark_, io);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(
        [&] { return access(ready.c_str(), F_OK) == 0 && read_text(log) == "<13> probe: up\n"; },
        kRunWait))
        << read_text(log) << read_text(io.err);
    // The launcher and PID 1 inside, sh, acpid, the daemon and the paused child
    // (touch may still be on its way out).
    EXPECT_TRUE(wait_for([&] { return marked_processes(mark_).size() == 6u; }, kRunWait))
        << marked_processes(mark_).size();
    kill(pid, sig);
    EXPECT_EQ(wait_exit(pid, kRunWait), 128 + sig);
    EXPECT_EQ(read_text(io.err), "");
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignals,
                         ::testing::Values(Ending{SIGTERM}, Ending{SIGINT}),
                         [](const ::testing::TestParamInfo<Ending> &info) {
                             return std::string("SIG") + sigabbrev_np(info.param.sig);
                         });

// The master side of a pseudo-terminal, as a person at a terminal.
class Terminal {
  public:
    Terminal() {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0 &&
            ptsname_r(fd_, name, sizeof(name)) == 0)
            slave_ = name;
    }
    ~Terminal() {
        if (fd_ >= 0) close(fd_);
    }
    const std::string &slave() const { return slave_; }
    const std::string &seen() const { return seen_; }
    void type(const std::string &keys) {
        ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads what is shown until text has appeared.
    bool expect(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + kRunWait;
        while (seen_.find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            struct pollfd p = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) return false;  // EIO: nothing has the terminal open any more
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

  private:
    int fd_ = -1;
    std::string slave_, seen_;
};

// On its controlling terminal the command reads what is typed, and ^C ends
// the whole sandbox as it would end the launcher.
TEST_F(LauncherTest, CommandUsesTheTerminalAndCtrlCEndsTheSandbox) {
    Terminal term;
    ASSERT_FALSE(term.slave().empty());
    const char *script = R"sh(
[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && test -c "$(tty)" || exit 9
echo "ready on a terminal"
read line
echo "typed $line"
read line
)sh";
    Stdio io;
    io.tty = term.slave();
    pid_t pid = start_launcher({"--acpid", "--", "sh", "-c", script}, mark_, io);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(term.expect("ready on a terminal")) << term.seen();
    term.type("abc\n");
    ASSERT_TRUE(term.expect("typed abc")) << term.seen();
    term.type("\x03");
    EXPECT_EQ(wait_exit(pid, kRunWait), 128 + SIGINT) << term.seen();
    EXPECT_EQ(term.seen().find("Sanitizer"), std::string::npos) << term.seen();
    expect_nothing_left();
}

}  // namespace
}  // namespace vboard::test
