// kel-board-status against the virtual board: what it shows, what it names when
// it cannot read, that it only reads, that --watch refreshes, how it refuses
// a bad command line, a host without a board, and colour on a terminal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <string>

#include "child.h"
#include "kel_board_paths.h"
#include "kel_status/panel.h"
#include "status_support.h"
#include "vboard/board.h"

namespace {

using kel_status::Panel;
using vboard::Board;
using vboard::Fault;
using vboard::JournalEntry;
using vboard::Psu;
using vboard::Qsfp;
using vboard::Tray;

const std::string kTool = KEL_BOARD_STATUS_BIN;

using ops_test::instantiate_psu;
using ops_test::put;

bool has_line(const std::string &text, const std::string &line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

class OpsStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
    }
    Board &board() { return *board_; }
    std::optional<vboard::Sandbox> sb_;
    std::optional<Board> board_;
};

TEST_F(OpsStatus, ShowsKnownBoard) {
    board().brd_type(1).psu(0, Psu::normal("FSE048-180G")).psu(1, Psu::absent());
    board().trays_all_good(0).tray(3, Tray::empty()).qsfp(5, Qsfp::with_power_class(1));
    board().qsfp(17, Qsfp::with_power_class(4)).start();
    board().rotor(2, 480, 1).rotor(9, 7200, 0);
    instantiate_psu(0);
    put(KEL_POWER_LED, "2");
    put(KEL_FAN_LED, "1");
    put(KEL_FAN_TRAY_LED(2), "1");
    put(KEL_PORT_1_8 "rst", "10");     // port 5 out of reset
    put(KEL_PORT_1_8 "modsel", "ef");  // and selected
    put(KEL_PORT_1_8 "irq_msk", "10");
    put(kel_status::read_panel().fan_ctrl[0].text + "/pwm3", "254");

    Panel p = kel_status::read_panel();
    EXPECT_TRUE(p.unreadable().empty()) << kel_status::render_panel(p);
    EXPECT_EQ(p.brd_type.get(), 1);
    EXPECT_EQ(p.psus[0].present, true);
    EXPECT_EQ(p.psus[0].powered, true);
    EXPECT_EQ(p.psus[0].model.text, "FSE048-180G");
    EXPECT_EQ(p.psus[1].present, false);
    EXPECT_EQ(p.trays[3].present, false);
    EXPECT_EQ(p.trays[1].fans[0].rpm.get(), 480);  // fan 3: tray 2, 3-0020 fan3
    EXPECT_EQ(p.trays[1].fans[0].fault.get(), 1);
    EXPECT_EQ(p.trays[4].fans[1].rpm.get(), 7200);  // fan 10: tray 5, 3-0023 fan4

    std::string text = kel_status::render_panel(p);
    EXPECT_TRUE(has_line(text, "Board type 1: expects PSU FSE048-180G and fan airflow type 0"))
        << text;
    EXPECT_TRUE(has_line(text, "Power LED 2 normal     Fan panel LED 1 failed")) << text;
    EXPECT_NE(text.find("\nPS1  yes     yes   FSE048-180G              none\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nPS2  no      -     -"), std::string::npos) << text;
    EXPECT_NE(text.find("\n4    no      0"), std::string::npos) << text;
    EXPECT_NE(text.find("\n2    yes     0       1 good     3   480   254 1"), std::string::npos)
        << text;
    EXPECT_TRUE(has_line(text, "present          ....P... ........ P....... ........")) << text;
    EXPECT_TRUE(has_line(text, "out of reset     ....R... ........ ........ ........")) << text;
    EXPECT_TRUE(has_line(text, "selected         ....S... ........ ........ ........")) << text;
    EXPECT_TRUE(has_line(text, "irq let through  ....I... ........ ........ ........")) << text;
    EXPECT_TRUE(has_line(text, "modules in ports: 5,17")) << text;
}

// The tool only reads: no attribute write, no I2C transfer, no script run.
TEST_F(OpsStatus, NeverWritesOrTouchesI2c) {
    board().brd_type(1).psu(0, Psu::normal()).psu(1, Psu::normal()).trays_all_good();
    board().qsfp(1, Qsfp::with_power_class(2)).start();
    instantiate_psu(0);
    instantiate_psu(1);
    board().clear_journal();
    ops_test::RunResult r = ops_test::run({kTool});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(board().journal().empty()) << board().journal().front().path;
}

struct PsuCase {
    const char *name;
    Psu ps1;
    bool instantiate;
    std::vector<std::pair<int, int>> items;  // item, value
    const char *line;
};

void PrintTo(const PsuCase &c, std::ostream *os) {
    *os << c.name;
}

class OpsStatusPsu : public OpsStatus, public ::testing::WithParamInterface<PsuCase> {};

// Presence and power come from psu_en_status_fld, model and items from hwmon.
TEST_P(OpsStatusPsu, ShowsState) {
    const PsuCase &c = GetParam();
    board().brd_type(1).psu(0, c.ps1).psu(1, Psu::absent()).trays_all_good().start();
    if (c.instantiate) instantiate_psu(0);
    for (auto [item, value] : c.items) board().psu_item(0, item, value);
    std::string text = kel_status::render_panel(kel_status::read_panel());
    EXPECT_NE(text.find("\n" + std::string(c.line)), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    , OpsStatusPsu,
    ::testing::Values(
        PsuCase{"Absent", Psu::absent(), false, {}, "PS1  no      -     -"},
        PsuCase{"NoPower", Psu::unpowered(), false, {}, "PS1  yes     no    -"},
        PsuCase{"NoDriver", Psu::normal(), false, {}, "PS1  yes     yes   (no driver instance)"},
        PsuCase{"WrongType",
                Psu::normal("FSE047-180G"),
                true,
                {},
                "PS1  yes     yes   FSE047-180G (wrong type) none"},
        PsuCase{"Items",
                Psu::normal(),
                true,
                {{1, 1}, {9, 1}},
                "PS1  yes     yes   FSE048-180G              vout_uv_fault, fan1_alarm"}),
    [](const ::testing::TestParamInfo<PsuCase> &i) { return std::string(i.param.name); });

struct MissingCase {
    std::string path;
    Fault fault;
    std::string reason;
};

// Whatever cannot be read is named with its reason, and the tool exits 1.
TEST_F(OpsStatus, NamesUnreadableAttribute) {
    const MissingCase cases[] = {
        {KEL_POWER_LED, Fault::missing(), "No such file or directory"},
        {KEL_PORT_17_24 "irq_msk", Fault::missing(), "No such file or directory"},
        {KEL_FAN_TYPE(3), Fault::read_error(EIO), "Input/output error"},
        {KEL_PSU_EN_STATUS_FLD, Fault::raw("zz\n"), "not a number: \"zz\""},
    };
    board().brd_type(1).psu(0, Psu::normal()).psu(1, Psu::normal()).trays_all_good();
    for (const MissingCase &c : cases) board().fault(c.path, c.fault);
    board().start();
    ops_test::RunResult r = ops_test::run({kTool});
    EXPECT_EQ(r.status, 1) << r.output;
    for (const MissingCase &c : cases)
        EXPECT_NE(r.output.find(c.path + ": unreadable (" + c.reason + ")"), std::string::npos)
            << c.path << "\n"
            << r.output;
    // Only the faulted attributes are named.
    EXPECT_EQ(kel_status::unreadable_lines(kel_status::read_panel()).size(), std::size(cases));
}

// A fan controller without its hwmon instance: its fans show "?" and the directory is named.
TEST_F(OpsStatus, NamesMissingFanController) {
    board().brd_type(1).psu(0, Psu::absent()).psu(1, Psu::absent()).trays_all_good();
    board().fault(KEL_FAN_CTRL2_HWMON, Fault::missing()).start();
    Panel p = kel_status::read_panel();
    std::vector<std::string> bad = kel_status::unreadable_lines(p);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0], KEL_FAN_CTRL2_HWMON ": unreadable (No such file or directory)");
    std::string text = kel_status::render_panel(p);
    EXPECT_NE(text.find("\n6    yes     0       0 off     11     ?     ? ?"), std::string::npos)
        << text;
}

TEST_F(OpsStatus, WatchStopsAfterCount) {
    board().brd_type(1).psu(0, Psu::absent()).psu(1, Psu::absent()).trays_all_good().start();
    ops_test::RunResult r = ops_test::run({kTool, "--watch", "0.1", "--count", "3"});
    EXPECT_EQ(r.status, 0) << r.output;
    size_t panels = 0;
    for (size_t at = 0; (at = r.output.find("Board type 1", at)) != std::string::npos; at++)
        panels++;
    EXPECT_EQ(panels, 3u) << r.output;
}

// Each refresh reads the board again: a module inserted meanwhile shows up.
TEST_F(OpsStatus, WatchRefreshes) {
    board().brd_type(1).psu(0, Psu::absent()).psu(1, Psu::absent()).trays_all_good().start();
    ops_test::Child tool({kTool, "--watch", "0.1"});
    ASSERT_TRUE(tool.read_until(
        [](const std::string &o) { return o.find("modules in ports: none") != std::string::npos; },
        vboard::kDefaultWait))
        << tool.output();
    board().qsfp(9, Qsfp::with_power_class(1));
    EXPECT_TRUE(tool.read_until(
        [](const std::string &o) { return o.find("modules in ports: 9\n") != std::string::npos; },
        vboard::kDefaultWait))
        << tool.output();
}

TEST(OpsStatusCli, RejectsUnknownOption) {
    ops_test::RunResult r = ops_test::run({kTool, "--frobnicate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("usage: kel-board-status"), std::string::npos) << r.output;
}

// Each usage error names what is wrong on a line of its own, before the usage.
TEST(OpsStatusCli, UsageErrorsNameTheArgument) {
    struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"panel"}, "unexpected argument 'panel'"},
        {{"--watch", "0"}, "--watch: interval '0' is below 0.1 s"},
        {{"--watch=0.05"}, "--watch: interval '0.05' is below 0.1 s"},
        {{"--watch", "-1"}, "--watch: interval '-1' is below 0.1 s"},
        {{"--watch", "abc"}, "--watch: not a number of seconds: 'abc'"},
        {{"--watch", "1e9"}, "--watch: interval '1e9' is above 86400 s"},
        {{"--watch", "--count", "0"}, "--count: not a whole number of at least 1: '0'"},
        {{"--watch", "--count", "2.5"}, "--count: not a whole number of at least 1: '2.5'"},
        {{"--watch", "--count"}, "--count needs a number"},
        {{"--count", "3"}, "--count needs --watch"},
        {{"--json", "--prometheus"}, "--json and --prometheus exclude each other"},
        {{"--json=yes"}, "option '--json' takes no value"},
        {{"--output", "/run/kel.prom"}, "--output needs --prometheus"},
        {{"--prometheus", "--output"}, "--output needs a file name"},
        {{"--prometheus", "--watch"}, "--watch with --prometheus needs --output"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ops_test::RunResult r = ops_test::run(argv);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.output.rfind(std::string("kel-board-status: ") + c.error + "\nusage: ", 0), 0u)
            << r.output;
    }
}

TEST(OpsStatusCli, VersionAndHelp) {
    ops_test::RunResult r = ops_test::run({kTool, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "kel-board-status " KEL_VERSION "\n");
    r = ops_test::run({kTool, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("usage: kel-board-status", 0), 0u) << r.output;
}

// A host without the board's CPLDs gets one line, not every path it lacks.
TEST(OpsStatusNoBoard, SaysSoInOneLine) {
    VBOARD_REQUIRE_SANDBOX();
    vboard::Sandbox sb;  // the board's paths shadowed, and no board served
    ops_test::RunResult r = ops_test::run({kTool});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "No kel board here: no CPLD at " KEL_CPLD2 " or 1-0033\n");
    r = ops_test::run({kTool, "--json"});
    EXPECT_EQ(r.status, 1);
    ops_test::expect_valid_json(r.output);
    EXPECT_TRUE(std::regex_match(
        r.output, std::regex("\\{\"schema\":2,\"tool\":\"kel-board-status " KEL_VERSION
                             "\",\"time\":\"[-0-9T:]+Z\",\"board\":false\\}\n")))
        << r.output;
    r = ops_test::run({kTool, "--prometheus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("\nkel_board_present 0\n"), std::string::npos) << r.output;
}

// Runs argv on a pseudo-terminal, with extra environment entries: its output.
std::string on_terminal(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    // The tool ends without waiting for input: read until the terminal hangs up.
    for (ssize_t n; pid > 0 && (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, n);
    if (master >= 0) close(master);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return out;
}

// Faults stand out in colour on a terminal, and only there.
TEST_F(OpsStatus, FaultsInColourOnATerminalOnly) {
    board().brd_type(1).psu(0, Psu::normal()).psu(1, Psu::absent()).trays_all_good();
    board().fault(KEL_POWER_LED, Fault::missing()).rotor(2, 480, 1).start();
    const std::string red = "\033[1;31m", off = "\033[0m";
    std::string tty = on_terminal({kTool}, {"TERM=xterm"});
    for (const std::string &part :
         {"PS2  " + red + "no" + off + "      -",
          "Power LED " + red + "?" + off + "            Fan",
          "  3   480   128 " + red + "1" + off + "       4",
          "  " + red + KEL_POWER_LED ": unreadable (No such file or directory)" + off})
        EXPECT_NE(tty.find(part), std::string::npos) << part << "\n" << tty;
    EXPECT_EQ(tty.find("PS1  " + red), std::string::npos) << tty;
    for (const std::vector<std::string> &env :
         {std::vector<std::string>{"TERM=xterm", "NO_COLOR=1"}, {"TERM=dumb"}})
        EXPECT_EQ(on_terminal({kTool}, env).find('\033'), std::string::npos) << env.back();
    EXPECT_EQ(ops_test::run({kTool}).output.find('\033'), std::string::npos);
}

}  // namespace
