// Processes: spawn, find, wait, the end of the sandbox, and its supervisor.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "support.h"
#include "vboard/sandbox.h"

namespace vboard {
namespace {

TEST(Process, WaitExitReportsStatusSignalOrTimeout) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    EXPECT_EQ(sb.wait_exit(sb.spawn({test::kHelper, "exit", "3"})), 3);
    pid_t pid = sb.spawn({test::kHelper, "pause"});
    EXPECT_EQ(sb.wait_exit(pid, Millis(30)), std::nullopt);
    EXPECT_TRUE(sb.alive(pid));
    kill(pid, SIGKILL);
    // A zombie is not alive, even before it is reaped.
    EXPECT_TRUE(wait_until([&] { return !sb.alive(pid); }));
    EXPECT_EQ(sb.wait_exit(pid), 128 + SIGKILL);
    EXPECT_THROW(sb.spawn({"/nonexistent/daemon"}), std::system_error);
}

TEST(Process, ChildrenGetNullStdio) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    EXPECT_EQ(sb.wait_exit(sb.spawn({test::kHelper, "stdio", "/run/stdio"})), 0);
    EXPECT_EQ(sb.read_file("/run/stdio"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Process, ChildrenGetNoOtherDescriptorOfOurs) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    int inherited = open("/dev/zero", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(inherited, 3);
    EXPECT_EQ(sb.wait_exit(sb.spawn({"/bin/sh", "-c", "ls /proc/$$/fd > /run/fds"})), 0);
    // The shell's own descriptor for the redirection is 10 or above.
    std::istringstream fds(sb.read_file("/run/fds"));
    for (int fd; fds >> fd;)
        EXPECT_TRUE(fd <= 2 || fd >= 10) << "descriptor " << fd << " handed down";
    close(inherited);
}

// A daemonised child is found apart from the launcher it forked from, is
// re-parented to the test and can be waited for.
TEST(Process, FindsADaemonisedChildAndWaitsForIt) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    pid_t launcher = sb.spawn({test::kHelper, "daemon"});
    EXPECT_EQ(sb.wait_exit(launcher), 0);
    std::optional<pid_t> pid = sb.find_process("vboard_helper");
    ASSERT_TRUE(pid.has_value());
    EXPECT_NE(*pid, launcher);
    EXPECT_TRUE(sb.alive(*pid));
    kill(*pid, SIGTERM);
    EXPECT_EQ(sb.wait_exit(*pid), 128 + SIGTERM);
    EXPECT_EQ(sb.find_process("vboard_helper", Millis(20)), std::nullopt);
}

TEST(Process, SandboxEndKillsWhatIsLeft) {
    VBOARD_REQUIRE_SANDBOX();
    pid_t plain, daemonised;
    {
        Sandbox sb;
        EXPECT_EQ(sb.wait_exit(sb.spawn({test::kHelper, "daemon"})), 0);
        daemonised = sb.find_process("vboard_helper").value_or(-1);
        ASSERT_GT(daemonised, 0);
        plain = sb.spawn({test::kHelper, "pause"});
    }
    EXPECT_EQ(kill(plain, 0), -1);
    EXPECT_EQ(kill(daemonised, 0), -1);
}

// A report a spawned sanitizer leaves behind fails the test that ran it.
std::unique_ptr<Sandbox> g_sandbox;

TEST(Process, SanitizerReportOfAChildFailsTheTest) {
    VBOARD_REQUIRE_SANDBOX();
    g_sandbox = std::make_unique<Sandbox>();
    const std::string report =
        "==7==Unable to get registers from thread 9.\n"
        "==7==ERROR: AddressSanitizer: made up for the test\n";
    EXPECT_EQ(g_sandbox->wait_exit(g_sandbox->spawn({test::kHelper, "sanreport", report})), 0);
    EXPECT_NONFATAL_FAILURE(g_sandbox.reset(), "AddressSanitizer: made up for the test");
}

// The leak check's note about a thread it could not stop as the process ends
// (one that was exiting itself) is no finding.
TEST(Process, SanitizerNoteAloneIsNoFinding) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    const std::string note = "==25==Unable to get registers from thread 10.\n";
    EXPECT_EQ(sb.wait_exit(sb.spawn({test::kHelper, "sanreport", note})), 0);
}

// The tests below run a test binary of their own as a child: it is what
// ctest runs, a supervisor outside and the test in a sandbox of its own.
class SelfSupervisor : public ::testing::Test {
  protected:
    pid_t run_self(Sandbox &sb, const char *mode, bool as_nobody = false) {
        setenv("VBOARD_SELF_MODE", mode, 1);
        std::vector<std::string> argv = {VBOARD_CHILD};
        if (as_nobody) argv.insert(argv.begin(), {test::kHelper, "as-nobody", "/run/self.out"});
        pid_t pid = sb.spawn(argv);
        unsetenv("VBOARD_SELF_MODE");
        return pid;
    }
};

TEST_F(SelfSupervisor, ExitsWithTheStatusOfTheSandboxedTest) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    EXPECT_EQ(sb.wait_exit(run_self(sb, "exit")), 7);
}

// What ctest's timeout does: the supervisor's end takes the whole sandbox with it.
TEST_F(SelfSupervisor, SigtermEndsTheSandboxAndEverythingInIt) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    pid_t pid = run_self(sb, "hang");
    std::optional<pid_t> inner = sb.find_process("vboard_helper");
    ASSERT_TRUE(inner.has_value());
    kill(pid, SIGTERM);
    EXPECT_EQ(sb.wait_exit(pid), 128 + SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !sb.alive(*inner); }));
}

TEST_F(SelfSupervisor, WithoutRootTestsSkipAndSayWhy) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    EXPECT_EQ(sb.wait_exit(run_self(sb, "skip", true), Millis(20000)), 0);
    std::string out = sb.read_file("/run/self.out");
    EXPECT_NE(out.find("needs real root for namespaces: not root"), std::string::npos) << out;
    EXPECT_NE(out.find("[  SKIPPED ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace vboard
