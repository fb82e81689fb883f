// kel-board-status against the virtual board: what it shows, what it names when
// it cannot read, that it only reads, and that --watch refreshes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "child.h"
#include "kel_board_paths.h"
#include "kel_status/panel.h"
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

// Writes as a daemon or the kernel's user would; the tool itself never does.
void put(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    close(fd);
}

// Instantiates the PSU driver as kel_irq_sysd does once the PSU has power.
void instantiate_psu(int index) {
    put(KEL_PSU_NEW_DEVICE, index == 0 ? "fse000 88" : "fse000 89");
}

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
    ops_test::RunResult r = ops_test::run({kTool, "--watch", "0.05", "--count", "3"});
    EXPECT_EQ(r.status, 0) << r.output;
    size_t panels = 0;
    for (size_t at = 0; (at = r.output.find("Board type 1", at)) != std::string::npos; at++)
        panels++;
    EXPECT_EQ(panels, 3u) << r.output;
}

// Each refresh reads the board again: a module inserted meanwhile shows up.
TEST_F(OpsStatus, WatchRefreshes) {
    board().brd_type(1).psu(0, Psu::absent()).psu(1, Psu::absent()).trays_all_good().start();
    ops_test::Child tool({kTool, "--watch", "0.05"});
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

}  // namespace
