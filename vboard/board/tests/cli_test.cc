// The control protocol and the vboard executable against a served board.
#include <signal.h>

#include <cstdio>

#include "control.h"
#include "control_server.h"
#include "fixture.h"

namespace vboard::test {
namespace {

const std::string kCli = VBOARD_CLI;

std::string cli(const std::string &args) {
    std::string out;
    FILE *p = popen((kCli + " " + args + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "[failed] ") + out;
}

using Cli = BoardTest;

TEST_F(Cli, CommandsChangeTheServedBoard) {
    board().start();
    ControlServer server(board(), "/run/vboard/ctl");
    struct {
        const char *command;
        std::string attr, text;
    } cases[] = {
        {"qsfp insert 3 class 4", kCpld2 + "port_1_8_present", "fb\n"},
        {"psu insert 2 model FSE049-180G unpowered", kCpld2 + "psu_en_status_fld", "c4\n"},
        {"psu power 2 on", kCpld2 + "psu_en_status_fld", "c0\n"},
        {"tray insert 6 type 1", kCpld2 + "fan_type6", "1\n"},
        {"tray remove 6", kCpld2 + "fan_tray1_6_present", "3f\n"},
        {"source pcie_int on", kCpld2 + "pcie_int", "0\n"},
        {"fault /sys/bus/i2c/devices/1-0032/brd_type raw 'x\\n'", kCpld2 + "brd_type", "x\n"},
        {"fault /sys/bus/i2c/devices/1-0032/brd_type clear", kCpld2 + "brd_type", "0\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli(c.command), "ok\n") << c.command;
        EXPECT_EQ(read_text(c.attr), c.text) << c.command;
    }
    EXPECT_EQ(cli("qsfp byte 3 0 129"), "0xc0\n");
    EXPECT_NE(cli("dump").find("qsfp 3 class 4 reset"), std::string::npos);
}

// A refusal names what is valid, for a person typing commands.
TEST_F(Cli, RefusalsNameTheValidRangeOrWords) {
    board().start();
    ControlServer server(board(), "/run/vboard/ctl");
    const std::pair<const char *, const char *> cases[] = {
        {"qsfp insert 33", "port must be 1..32, not 33"},
        {"qsfp insert 40", "port must be 1..32, not 40"},
        {"qsfp insert x", "port must be 1..32, not x"},
        {"qsfp insert", "missing PORT"},
        {"qsfp insert 7 class 9", "class must be 1..7, not 9"},
        {"qsfp insert 7 colour 3",
         "unknown option colour (class N, delay MS, never-ready, nack REG or kind K)"},
        {"qsfp frob 7",
         "unknown qsfp command frob (insert, remove, irq, stuck, byte, temp, vcc, rx, tx, bias, "
         "nack, pull, glitch or block)"},
        {"qsfp rx 7 5 1", "LANE must be 1..4, not 5"},
        {"qsfp insert 7 kind fibre", "unknown kind fibre (optical, copper or unmonitored)"},
        {"psu remove 3", "PSU must be 1 or 2, not 3"},
        {"psu item 1 hot 1",
         "unknown item hot (vout_ov_fault, vout_uv_fault, curr2_crit_alarm, "
         "curr2_max_alarm, ot_fault, ot_warning, vin_uv_warning, vin_uv_fault, "
         "fan1_fault or fan1_alarm, or its index 0..9)"},
        {"tray remove 0", "tray must be 1..6, not 0"},
        {"rotor 13 480 1", "fan must be 1..12, not 13"},
        {"rotor 5 480 2", "fault must be 0 or 1, not 2"},
        {"gpe 03", "GPE must be 01, 47 or 02, not 03"},
        {"source vrhot on",
         "unknown source vrhot (vrhot_irq, cpu_thermtrip_irq, temp_alert_irq, "
         "ps1_int, ps2_int, usb_fault, pcie_int, fan_alert_int)"},
        {"frobnicate",
         "unknown command frobnicate (qsfp, psu, tray, rotor, source, gpe, fault, "
         "attr, dump, journal or help)"},
    };
    for (auto [command, refusal] : cases)
        EXPECT_EQ(cli(command), std::string("[failed] error: ") + refusal + "\n") << command;
}

// The command list needs no board: it answers where none is served.
TEST(CliHelp, ListsTheCommandsWithoutABoard) {
    EXPECT_EQ(cli("--sock /nonexistent/vboard/ctl help"), control::help());
    EXPECT_EQ(cli("help"), control::help());
    EXPECT_EQ(cli("--help").find("usage: vboard serve"), 0u);
}

TEST_F(Cli, StuckCommandSetsAndClearsAModulesStuckInterrupt) {
    Qsfp slow;
    slow.ready_delay_ms = 600000;  // not booted here: IntL shows the fault alone
    board().qsfp(5, slow).start();
    ControlServer server(board(), "/run/vboard/ctl");
    ASSERT_EQ(write_once(kCpld2 + "port_1_8_rst", std::string("10\0", 3)), 0);
    const std::string asserted = "qsfp 5 class 1 not-ready intl stuck page 0 byte93 00\n";
    const std::string quiet = "qsfp 5 class 1 not-ready page 0 byte93 00\n";
    struct {
        const char *command, *answer, *irq_status;
        const std::string &line;
    } cases[] = {
        {"qsfp stuck 5", "ok\n", "ef\n", asserted},
        {"qsfp stuck 5 off", "ok\n", "ff\n", quiet},
        {"qsfp stuck 5 on", "ok\n", "ef\n", asserted},
        {"qsfp stuck 33", "[failed] error: port must be 1..32, not 33\n", "ef\n", asserted},
        {"qsfp stuck 6 off", "[failed] error: no module in port 6\n", "ef\n", asserted},
        {"qsfp stuck 5 of", "[failed] error: expected on or off: of\n", "ef\n", asserted},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli(c.command), c.answer) << c.command;
        EXPECT_EQ(read_text(kCpld2 + "port_1_8_irq_status"), c.irq_status) << c.command;
        EXPECT_NE(cli("dump").find(c.line), std::string::npos) << c.command;
    }
}

TEST_F(Cli, JournalListsWritesAsPeopleReadThem) {
    board().start();
    ASSERT_EQ(write_once(kCpld2 + "power_led", std::string("1\0\0\0", 4)), 0);
    ASSERT_EQ(write_once(kCpld2 + "power_led", "9x"), EINVAL);
    EXPECT_EQ(control::execute(board(), "journal"),
              "write /sys/bus/i2c/devices/1-0032/power_led \"1\\x00\\x00\\x00\" -> ok\n"
              "write /sys/bus/i2c/devices/1-0032/power_led \"9x\" -> Invalid argument\n");
}

// vboard serve builds a board on its own namespaces: here, the test's sandbox.
TEST_F(Cli, ServeRunsABoardForPeople) {
    const std::string sock = "/run/vboard/serve.sock";
    pid_t pid = sb().spawn({kCli, "serve", "--sock", sock, "--preset", "demo"});
    ASSERT_TRUE(
        wait_until([&] { return cli("--sock " + sock + " dump").rfind("[failed]", 0) != 0; }));
    EXPECT_EQ(read_text(kCpld2 + "brd_type"), "1\n");
    EXPECT_EQ(read_text(kCpld2 + "psu_en_status_fld"), "0\n");
    EXPECT_EQ(cli("--sock " + sock + " psu remove 1"), "ok\n");
    EXPECT_EQ(read_text(kCpld2 + "psu_en_status_fld"), "c0\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(sb().wait_exit(pid), 0);
}

}  // namespace
}  // namespace vboard::test
