// The demo's screen: script lines, log lines, the frame's layout, the tail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "demo_view.h"

namespace {

TEST(OpsDemoScreen, ParsesScriptLines) {
    demo::ScriptLine say = demo::parse_script_line("12 say PS2 is pulled");
    EXPECT_EQ(say.log_lines, 12u);
    EXPECT_EQ(say.verb, "say");
    EXPECT_EQ(say.text, "PS2 is pulled");
    demo::ScriptLine end = demo::parse_script_line("3 end");
    EXPECT_EQ(end.verb, "end");
    EXPECT_EQ(end.text, "");
}

TEST(OpsDemoScreen, LogLinesShowTheirLevel) {
    const std::pair<const char *, const char *> cases[] = {
        {"<12> kel_irq_sysd: The psu 2 was non present",
         "warn  kel_irq_sysd: The psu 2 was non present"},
        {"<15>kel_xcvr_servd: Terminate kel_xcvr_servd",
         "debug kel_xcvr_servd: Terminate kel_xcvr_servd"},
        {"no priority here", "no priority here"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(demo::log_text(in), out);
}

// Visible width of a frame row: escape sequences take no columns.
size_t visible(const std::string &row) {
    size_t n = 0;
    for (size_t i = 0; i < row.size(); i++) {
        if (row[i] == '\033') {
            while (i < row.size() && !isalpha(static_cast<unsigned char>(row[i]))) i++;
            continue;
        }
        n++;
    }
    return n;
}

std::vector<std::string> rows_of(const std::string &frame) {
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t nl; (nl = frame.find('\n', start)) != std::string::npos; start = nl + 1)
        rows.push_back(frame.substr(start, nl - start));
    rows.push_back(frame.substr(start));
    return rows;
}

demo::Screen screen_with_logs(int n) {
    demo::Screen s;
    s.set_panel("PANEL TOP\npanel line\n");
    s.add_script(demo::parse_script_line("0 say Narration"));
    for (int i = 1; i <= n; i++) s.add_log("<15> d: log " + std::to_string(i));
    return s;
}

TEST(OpsDemoScreen, LogsBesideThePanelWhenWide) {
    std::vector<std::string> rows = rows_of(screen_with_logs(3).frame({140, 30}));
    ASSERT_LE(rows.size(), 30u);
    EXPECT_NE(rows[0].find("Narration"), std::string::npos);
    EXPECT_NE(rows[3].find("PANEL TOP"), std::string::npos);
    EXPECT_NE(rows[3].find("debug d: log 1"), std::string::npos);
    for (const std::string &r : rows) EXPECT_LE(visible(r), 140u) << r;
}

TEST(OpsDemoScreen, LogsBelowThePanelWhenNarrowNewestKept) {
    std::vector<std::string> rows = rows_of(screen_with_logs(50).frame({80, 20}));
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_NE(rows[3].find("PANEL TOP"), std::string::npos);
    EXPECT_EQ(rows[3].find("log"), std::string::npos);
    EXPECT_NE(rows[5].find("-- syslog --"), std::string::npos);
    EXPECT_NE(rows[18].find("debug d: log 50"), std::string::npos) << rows[18];
    for (const std::string &r : rows) EXPECT_LE(visible(r), 80u) << r;
}

TEST(OpsDemoScreen, TailReturnsCompleteLinesOnce) {
    char path[] = "/tmp/ops-tail-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    demo::Tail tail(path);
    ASSERT_EQ(write(fd, "a\nb", 3), 3);
    EXPECT_EQ(tail.read_lines(), std::vector<std::string>{"a"});
    ASSERT_EQ(write(fd, "c\nd\n", 4), 4);
    EXPECT_EQ(tail.read_lines(), (std::vector<std::string>{"bc", "d"}));
    EXPECT_TRUE(tail.read_lines().empty());
    close(fd);
    unlink(path);
}

}  // namespace
