// The demo's screen: script lines, log lines, the frame's layout, the tail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "demo_view.h"
#include "kel_status/panel.h"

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

// A step about the transceivers shows the panel from their table on; the
// plain output, which prints whole panels, says nothing of it.
TEST(OpsDemoScreen, FocusShowsThePanelFromALine) {
    const std::string panel = "Board type 1\nQSFP ports\n\nTransceivers: read\nPort Vendor\n";
    EXPECT_EQ(demo::panel_from(panel, "Transceiver"), "Transceivers: read\nPort Vendor\n");
    EXPECT_EQ(demo::panel_from(panel, "Board"), panel);
    EXPECT_EQ(demo::panel_from(panel, "No such line"), panel);
    EXPECT_EQ(demo::panel_from(panel, ""), panel);
    EXPECT_EQ(demo::plain_script_line(demo::parse_script_line("3 focus Transceiver")), "");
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

// The panel as the demo shows it: 22 lines, three of them blank.
std::string real_panel() {
    return kel_status::render_panel(kel_status::Panel{});
}

// The frame's text without escape sequences and padding, rows joined by spaces.
std::string words_of(const std::vector<std::string> &rows) {
    std::string out;
    for (const std::string &r : rows) {
        std::string plain;
        for (size_t i = 0; i < r.size(); i++) {
            if (r[i] == '\033') {
                while (i < r.size() && !isalpha(static_cast<unsigned char>(r[i]))) i++;
                continue;
            }
            plain += r[i];
        }
        std::istringstream in(plain);
        for (std::string w; in >> w;) out += w + " ";
    }
    return out;
}

TEST(OpsDemoScreen, EightyByTwentyFourShowsThePanelAndLogsBelowIt) {
    demo::Screen s;
    s.set_panel(real_panel());
    s.add_script(demo::parse_script_line("0 say PS2 is pulled"));
    s.add_script(demo::parse_script_line("0 cmd vboard psu remove 2"));
    for (int i = 1; i <= 20; i++) s.add_log("<12> kel_irq_sysd: log " + std::to_string(i));
    std::vector<std::string> rows = rows_of(s.frame({80, 24}));
    ASSERT_EQ(rows.size(), 24u);
    size_t rule = 0;
    while (rule < rows.size() && rows[rule].find("syslog --") == std::string::npos) rule++;
    ASSERT_LT(rule, rows.size());
    EXPECT_NE(rows[rule].find("$ vboard psu remove 2"), std::string::npos) << rows[rule];
    EXPECT_NE(rows[rule - 1].find("modules in ports"), std::string::npos) << rows[rule - 1];
    EXPECT_NE(words_of(rows).find("QSFP ports"), std::string::npos);
    EXPECT_NE(words_of(rows).find("irq pending"), std::string::npos);
    EXPECT_EQ(rule, 20u) << "three log rows below the panel";
    EXPECT_NE(rows[23].find("warn  kel_irq_sysd: log 20"), std::string::npos) << rows[23];
    for (const std::string &r : rows) EXPECT_LE(visible(r), 80u) << r;
}

// A long message keeps every word, in order, on rows of the log's width;
// the rows after its first are indented.
TEST(OpsDemoScreen, LongLinesWrapInsteadOfBeingCut) {
    std::string text = "kel_xcvr_servd:";
    for (int i = 1; i <= 18; i++) text += " word" + std::to_string(i);
    const struct {
        demo::Size size;
        size_t log_column;  // where the log column starts
    } cases[] = {{{80, 24}, 0}, {{80, 40}, 0}, {{130, 30}, 82}};
    for (const auto &c : cases) {
        demo::Screen s;
        s.set_panel(real_panel());
        s.add_script(demo::parse_script_line("0 say " + text));
        s.add_log("<14> " + text);
        std::vector<std::string> rows = rows_of(s.frame(c.size));
        std::string all = words_of(rows);
        EXPECT_NE(all.find("kel board demo | " + text), std::string::npos) << c.size.cols;
        EXPECT_NE(all.find("info kel_xcvr_servd:"), std::string::npos) << c.size.cols;
        EXPECT_NE(all.find("word17 word18"), all.rfind("word17 word18")) << "narration and log";
        size_t first = 0;
        while (first < rows.size() && rows[first].find("info  kel_xcvr") == std::string::npos)
            first++;
        ASSERT_LT(first + 1, rows.size()) << c.size.cols;
        EXPECT_EQ(rows[first + 1].substr(c.log_column, 7), "      w") << rows[first + 1];
        for (const std::string &r : rows) EXPECT_LE(visible(r), size_t(c.size.cols)) << r;
    }
}

// Rows of the log area below the rule of an 80x24 frame, padding removed.
std::vector<std::string> log_area(const demo::Screen &s) {
    std::vector<std::string> rows = rows_of(s.frame({80, 24})), out;
    size_t i = 0;
    while (i < rows.size() && rows[i].find("syslog --") == std::string::npos) i++;
    for (i++; i < rows.size(); i++) {
        std::string r = rows[i].substr(0, rows[i].find('\033'));
        out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// A path breaks after one of its slashes, not inside a name: at 80 columns
// the last space before column 80 is at 34 (too early), the last slash at 74.
TEST(OpsDemoScreen, PathsWrapAfterASlash) {
    demo::Screen s;
    s.set_panel(real_panel());
    s.add_log("<12> kel_irq_sysd: Failed to read "
              "/sys/bus/i2c/devices/i2c-5/5-0058/hwmon/hwmon2/curr2_crit_alarm "
              "(No such file or directory)");
    EXPECT_EQ(log_area(s), (std::vector<std::string>{
                               "warn  kel_irq_sysd: Failed to read "
                               "/sys/bus/i2c/devices/i2c-5/5-0058/hwmon/",
                               "      hwmon2/curr2_crit_alarm (No such file or directory)"}));
}

// Paced, a burst larger than the log area (three rows at 80x24) is shown a
// screenful at a time, each for the dwell time; a line that comes while the
// lines on screen are still fresh is shown at once if they all stay.
TEST(OpsDemoScreen, PacedBurstIsShownAScreenfulAtATime) {
    demo::Screen s;
    s.set_panel(real_panel());
    for (int i = 1; i <= 7; i++) s.add_log("<15> d: log " + std::to_string(i));
    auto area = [&](std::initializer_list<int> logs) {
        std::vector<std::string> want;
        for (int n : logs) want.push_back("debug d: log " + std::to_string(n));
        return want;
    };
    const demo::Size size{80, 24};
    EXPECT_EQ(s.advance(size, 10.0), 3u);
    EXPECT_EQ(log_area(s), area({1, 2, 3}));
    EXPECT_EQ(s.advance(size, 11.9), 3u) << "1 to 3 are still fresh";
    EXPECT_EQ(s.advance(size, 12.0), 6u);
    EXPECT_EQ(log_area(s), area({4, 5, 6}));
    EXPECT_EQ(s.advance(size, 14.0), 7u);
    EXPECT_EQ(log_area(s), area({5, 6, 7}));
    s.add_log("<15> d: log 8");
    EXPECT_EQ(s.advance(size, 14.5), 8u) << "7 is fresh and stays";
    EXPECT_EQ(log_area(s), area({6, 7, 8}));
    s.add_log("<15> d: log 9");
    EXPECT_EQ(s.advance(size, 15.0), 9u) << "6 has had its time, 7 and 8 stay";
    EXPECT_EQ(log_area(s), area({7, 8, 9}));
    s.add_log("<15> d: log 10");
    EXPECT_EQ(s.advance(size, 15.5), 9u) << "10 would push 7 off, shown at 14.0";
    EXPECT_EQ(s.advance(size, 16.0), 10u);
    EXPECT_EQ(log_area(s), area({8, 9, 10}));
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
