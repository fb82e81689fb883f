// The syslog capture at /dev/log.
#include <errno.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "support.h"
#include "vboard/sandbox.h"

namespace vboard {
namespace {

TEST(SyslogParse, SplitsWhatGlibcSends) {
    const struct {
        const char *datagram;
        int priority;
        const char *ident;
        const char *text;
    } cases[] = {
        {"<12>Dec 18 10:20:13 kel_irq_sysd: Failed to open x (No such file)\n", 12, "kel_irq_sysd",
         "Failed to open x (No such file)\n"},
        {"<15>Dec  8 01:02:03 kel_xcvr_servd[42]: Port 5: ok", 15, "kel_xcvr_servd", "Port 5: ok"},
        {"<30>acpid: client connected", 30, "acpid", "client connected"},
        {"<12>Dec 18 10:20:13 no tag here", 12, "", "no tag here"},
        {"<14>Dec 18 10:20:13 id: ", 14, "id", ""},
        {"plain text", -1, "", "plain text"},
        {"<x>Dec 18 10:20:13 id: t", -1, "", "<x>Dec 18 10:20:13 id: t"},
    };
    for (const auto &c : cases) {
        LogLine l = detail::parse_syslog(c.datagram);
        EXPECT_EQ(l.priority, c.priority) << c.datagram;
        EXPECT_EQ(l.ident, c.ident) << c.datagram;
        EXPECT_EQ(l.text, c.text) << c.datagram;
    }
}

TEST(Syslog, CapturesThisProcessWithPriorityIdentAndNewline) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    syslog(LOG_USER | LOG_WARNING, "Failed to open %s (%s)\n", "/dev/i2c-10", strerror(ENOENT));
    syslog(LOG_USER | LOG_DEBUG, "progress");
    const std::string text = "Failed to open /dev/i2c-10 (No such file or directory)\n";
    ASSERT_TRUE(sb.syslog().wait_for("progress", LOG_USER | LOG_DEBUG)) << sb.syslog().dump();
    EXPECT_TRUE(sb.syslog().wait_for(text, 12, Millis(0)));
    EXPECT_FALSE(sb.syslog().wait_for(text, 15, Millis(20)));
    EXPECT_FALSE(sb.syslog().wait_for("Failed to open /dev/i2c-10 (No such file or directory)", -1,
                                      Millis(20)));
    EXPECT_EQ(sb.syslog().count(text), 1u);
    std::vector<LogLine> lines = sb.syslog().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].ident, program_invocation_short_name);
    EXPECT_EQ(sb.syslog().dump(),
              "<12> " + lines[0].ident + ": " + text + "<15> " + lines[0].ident + ": progress\n");
    sb.syslog().clear();
    EXPECT_TRUE(sb.syslog().lines().empty());
    syslog(LOG_USER | LOG_WARNING, "after clear");
    EXPECT_TRUE(sb.syslog().wait_for("after clear", 12));
    EXPECT_EQ(sb.syslog().count(text), 0u);
}

// A burst far beyond the socket's queue of 10 arrives whole and in order, and
// the sender is not held up.
TEST(Syslog, DrainsABurstFromAnotherProcessInOrder) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    const int n = 3000;
    pid_t pid = sb.spawn({test::kHelper, "log", std::to_string(n), "burst"});
    EXPECT_EQ(sb.wait_exit(pid), 0);
    ASSERT_TRUE(sb.syslog().wait_until([&](const std::vector<LogLine> &ls) {
        return ls.size() >= static_cast<size_t>(n);
    })) << sb.syslog().lines().size();
    std::vector<LogLine> lines = sb.syslog().lines();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(lines[i].text, "line " + std::to_string(i) + "\n");
        ASSERT_EQ(lines[i].ident, "burst");
        ASSERT_EQ(lines[i].priority, LOG_USER | LOG_DEBUG);
    }
}

// A predicate may look at the capture itself, and sees what arrives later.
TEST(Syslog, PredicateMayUseTheCapture) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    pid_t pid = sb.spawn({test::kHelper, "log", "50", "late"});
    EXPECT_TRUE(sb.syslog().wait_until([&](const std::vector<LogLine> &ls) {
        return sb.syslog().count("line 49\n", LOG_USER | LOG_DEBUG) == 1 && ls.size() == 50;
    })) << sb.syslog().dump();
    EXPECT_EQ(sb.wait_exit(pid), 0);
    sb.syslog().clear();
    EXPECT_FALSE(sb.syslog().wait_until(
        [&](const std::vector<LogLine> &ls) { return !ls.empty() || sb.syslog().count("x"); },
        Millis(20)));
}

// glibc keeps its log socket: a second sandbox in the same process still sees it.
TEST(Syslog, ASecondSandboxCapturesAgain) {
    VBOARD_REQUIRE_SANDBOX();
    for (const char *text : {"first", "second"}) {
        Sandbox sb;
        syslog(LOG_USER | LOG_WARNING, "%s", text);
        EXPECT_TRUE(sb.syslog().wait_for(text, 12)) << sb.syslog().dump();
        EXPECT_EQ(sb.syslog().lines().size(), 1u) << sb.syslog().dump();
    }
}

}  // namespace
}  // namespace vboard
