// A board set up from a kel-board-status --json capture: what it replays, and
// what it refuses, by name.
#include "snapshot.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "fixture.h"

namespace vboard::test {
namespace {

const std::string kCli = VBOARD_CLI;

std::string psu(int n, bool present, bool powered, const std::string &hwmon,
                const std::string &model, const std::string &items) {
    return "{\"psu\":" + std::to_string(n) + ",\"present\":" + (present ? "true" : "false") +
           ",\"powered\":" + (powered ? "true" : "false") + ",\"hwmon\":" + hwmon +
           ",\"model\":" + model + ",\"model_type\":null,\"model_ok\":null,\"items\":" + items +
           "}";
}

std::string tray(int n, bool present, int type, int rpm1, int fault1) {
    std::string fans;
    for (int f = 0; f < 2; ++f)
        fans += std::string(f ? "," : "") + "{\"fan\":" + std::to_string(2 * n - 1 + f) +
                ",\"rpm\":" + std::to_string(f ? 9600 : rpm1) +
                ",\"duty\":128,\"fault\":" + std::to_string(f ? 0 : fault1) + "}";
    return "{\"tray\":" + std::to_string(n) + ",\"present\":" + (present ? "true" : "false") +
           ",\"type\":" + std::to_string(type) + ",\"type_ok\":true,\"led\":0,\"fans\":[" + fans +
           "]}";
}

// A capture as the tool writes one: PS1 of the wrong type with an active item,
// instantiated after PS2; tray 2 of the other airflow with fan 3 failed, tray
// 4 pulled; modules in ports 5 and 32.
std::string capture(const std::string &unreadable = "[]", int board_type = 1) {
    std::string items = "{\"vout_ov_fault\":0,\"ot_fault\":1,\"fan1_alarm\":0}";
    std::string psus = psu(1, true, true, "\"/sys/bus/i2c/devices/5-0058/hwmon/hwmon3\"",
                           "\"FSE049-180G\"", items) +
                       "," +
                       psu(2, true, true, "\"/sys/bus/i2c/devices/5-0059/hwmon/hwmon2\"",
                           "\"FSE048-180G\"", "null");
    std::string trays;
    for (int m = 1; m <= 6; ++m)
        trays += (m > 1 ? "," : "") +
                 tray(m, m != 4, m == 2 ? 1 : 0, m == 2 ? 480 : 9600, m == 2 ? 1 : 0);
    std::string ports;
    for (int p = 1; p <= 32; ++p)
        ports += std::string(p > 1 ? "," : "") + "{\"port\":" + std::to_string(p) +
                 ",\"present\":" + (p == 5 || p == 32 ? "true" : "false") +
                 ",\"in_reset\":true,\"selected\":false,\"irq_masked\":true,\"irq_pending\":false}";
    return "{\"schema\":1,\"tool\":\"kel-board-status 1.0.0\",\"time\":\"2024-01-01T00:00:00Z\","
           "\"board\":true,\"board_type\":" +
           std::to_string(board_type) +
           ",\"expected_psu_model\":\"FSE048-180G\",\"expected_fan_type\":0,\"power_led\":2,"
           "\"fan_led\":2,\"psus\":[" +
           psus + "],\"trays\":[" + trays + "],\"ports\":[" + ports +
           "],\"unreadable\":" + unreadable + ",\"added_later\":{\"x\":1}}\n";
}

// The capture with its first `from` replaced.
std::string edited(const std::string &from, const std::string &to) {
    std::string s = capture();
    size_t at = s.find(from);
    return at == std::string::npos ? "no " + from : s.replace(at, from.size(), to);
}

// The capture spread over lines as a person or jq would write it.
std::string spread(std::string s) {
    for (size_t at = 0; (at = s.find_first_of(",[{", at)) != std::string::npos; at += 2)
        s.insert(at + 1, "\n ");
    for (size_t at = 0; (at = s.find("\":", at)) != std::string::npos; at += 3)
        s.insert(at + 1, " ");
    return s;
}

using Snapshot = BoardTest;

TEST_F(Snapshot, SetsUpTheCapturedBoard) {
    EXPECT_TRUE(snapshot::apply(board(), capture()).empty());
    board().start();
    const std::string ps1 = kDev + "5-0058/hwmon/hwmon3/", fans = kDev + "3-0020/hwmon/hwmon0/";
    struct {
        std::string path, text;
    } cases[] = {
        {kCpld2 + "brd_type", "1\n"},
        {kCpld2 + "psu_en_status_fld", "0\n"},
        {ps1 + "mfr_model", "FSE049-180G\n"},
        {ps1 + "ot_fault", "1\n"},
        {ps1 + "vout_uv_fault", "0\n"},
        {kDev + "5-0059/hwmon/hwmon2/mfr_model", "FSE048-180G\n"},
        {kCpld2 + "fan_tray1_6_present", "8\n"},
        {kCpld2 + "fan_type2", "1\n"},
        {fans + "fan3_input", "480\n"},
        {fans + "fan3_fault", "1\n"},
        {fans + "fan4_input", "9600\n"},
        {kCpld2 + "port_1_8_present", "ef\n"},
        {kDev + "1-0033/port_25_32_present", "7f\n"},
        // What the daemons drive starts at power-up.
        {kCpld2 + "power_led", "0\n"},
        {kCpld2 + "port_1_8_rst", "0\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(read_text(c.path), c.text) << c.path;
    EXPECT_EQ(board().psu_hwmon(0), kDev + "5-0058/hwmon/hwmon3");
}

// From schema 2 on the items and fan faults are true and false.
TEST_F(Snapshot, ReadsTheFlagsOfSchema2) {
    std::string s = capture();
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"schema\":1", "\"schema\":2"},
                            {"\"vout_ov_fault\":0,\"ot_fault\":1,\"fan1_alarm\":0",
                             "\"vout_ov_fault\":false,\"ot_fault\":true,\"fan1_alarm\":null"}})
        s.replace(s.find(from), from.size(), to);
    for (size_t at = 0; (at = s.find("\"fault\":", at)) != std::string::npos; at++)
        s.replace(at + 8, 1, s[at + 8] == '1' ? "true" : "false");
    EXPECT_TRUE(snapshot::apply(board(), s).empty()) << s;
    board().start();
    const std::string ps1 = kDev + "5-0058/hwmon/hwmon3/", fans = kDev + "3-0020/hwmon/hwmon0/";
    EXPECT_EQ(read_text(ps1 + "ot_fault"), "1\n");
    EXPECT_EQ(read_text(ps1 + "vout_ov_fault"), "0\n");
    EXPECT_EQ(read_text(ps1 + "fan1_alarm"), "0\n");
    EXPECT_EQ(read_text(fans + "fan3_fault"), "1\n");
    EXPECT_EQ(read_text(fans + "fan4_fault"), "0\n");
}

// Each reason the tool gives comes back as the fault that gives it.
TEST_F(Snapshot, ReplaysUnreadableAttributes) {
    const std::string eio = kCpld2 + "fan_type3", gone = kCpld2 + "power_led";
    const std::string raw = kDev + "1-0033/port_17_24_irq_msk", busy = kCpld2 + "fan_led";
    std::string unreadable =
        "[{\"path\":\"" + eio + "\",\"error\":\"Input/output error\"}," + "{\"path\":\"" + gone +
        "\",\"error\":\"No such file or directory\"}," + "{\"path\":\"" + raw +
        "\",\"error\":\"not a number: \\\"zz\\\"\"}," + "{\"path\":\"" + busy +
        "\",\"error\":\"Device or resource busy\"}," +
        "{\"path\":\"/sys/bus/i2c/devices/3-0023/hwmon\",\"error\":\"no hwmon instance\"}]";
    EXPECT_EQ(snapshot::apply(board(), capture(unreadable)),
              std::vector<std::string>{
                  "cannot replay /sys/bus/i2c/devices/3-0023/hwmon: no hwmon instance"});
    board().start();
    std::string text;
    EXPECT_EQ(read_once(eio, text), EIO);
    EXPECT_EQ(read_once(gone, text), ENOENT);
    EXPECT_EQ(read_once(busy, text), EBUSY);
    EXPECT_EQ(read_once(raw, text), 0);
    EXPECT_EQ(text, "zz\n");
}

// A --watch capture holds one object a line: the board is the last one.
TEST_F(Snapshot, TheLastCaptureCounts) {
    snapshot::apply(board(), capture("[]", 1) + capture("[]", 3));
    board().start();
    EXPECT_EQ(read_text(kCpld2 + "brd_type"), "3\n");
}

// However JSON lets it be written, the capture reads the same: layout,
// numbers, escapes, and of duplicate members the last.
TEST_F(Snapshot, ReadsEveryWritingOfTheSameCapture) {
    const std::string model = "\"model\":\"FSE049-180G\"";
    struct {
        std::string text, brd_type, model;
    } cases[] = {
        {capture(), "1\n", "FSE049-180G\n"},
        {spread(capture()), "1\n", "FSE049-180G\n"},
        {"\r\n\t " + capture() + "\n\n", "1\n", "FSE049-180G\n"},
        {edited("\"board_type\":1", "\"board_type\":3.0"), "3\n", "FSE049-180G\n"},
        {edited("\"board_type\":1", "\"board_type\":0.3e1"), "3\n", "FSE049-180G\n"},
        {edited("\"board_type\":1", "\"board_type\":30E-1"), "3\n", "FSE049-180G\n"},
        {edited("\"board_type\":1", "\"board_type\":2,\"board_type\":3"), "3\n", "FSE049-180G\n"},
        {edited(model, "\"model\":\"\\u0046SE049\\u002d180G\""), "1\n", "FSE049-180G\n"},
        {edited(model, "\"model\":\"\\ud83d\\ude00 caf\xc3\xa9 \\/\\\"\\\\\""), "1\n",
         "\xf0\x9f\x98\x80 caf\xc3\xa9 /\"\\\n"},
    };
    for (const auto &c : cases) {  // each over the last, on the one board
        try {
            snapshot::apply(board(), c.text);
        } catch (const std::invalid_argument &e) {
            ADD_FAILURE() << c.text << ": " << e.what();
            continue;
        }
        EXPECT_EQ(board().attr(kCpld2 + "brd_type"), c.brd_type) << c.text;
        EXPECT_EQ(board().attr(board().psu_hwmon(0) + "/mfr_model"), c.model) << c.text;
    }
}

// Text that is not JSON is refused at the place, counted over the whole file,
// where it stops being JSON: the last character read, or the end.
TEST_F(Snapshot, RefusesWhatIsNotJsonAndSaysWhere) {
    struct {
        std::string text;
        int line, column;
    } cases[] = {
        {"", 1, 1},
        {" \n", 2, 1},
        {"{\"schema\":1,", 1, 13},
        {"{\"schema\":1,}", 1, 13},
        {"{\"schema\":01}", 1, 12},
        {"{\"schema\":NaN}", 1, 11},
        {"{\"schema\":'1'}", 1, 11},
        {"{\"model\":\"a\tb\"}", 1, 12},
        {"{\"model\":\"\\x41\"}", 1, 12},
        {"{\"model\":\"\xff\"}", 1, 11},
        {"{\"model\":\"\xed\xa0\x80\"}", 1, 12},
        {"{\"model\":\"\\ud800\"}", 1, 17},
        {"{\"board_type\":1e999}", 1, 20},
        {"{} x", 1, 4},
        {"{\"schema\":1}\n{\"schema\":1,\n\"board\":tru}", 3, 12},
        {capture() + "{\"schema\":1,}", 2, 13},
    };
    for (const auto &c : cases) {
        std::string place =
            "line " + std::to_string(c.line) + " column " + std::to_string(c.column) + ": ";
        try {
            snapshot::apply(board(), c.text);
            ADD_FAILURE() << c.text << ": taken";
        } catch (const std::invalid_argument &e) {
            std::string what = e.what();
            EXPECT_EQ(what.substr(0, place.size()), place) << c.text << ": " << what;
            EXPECT_GT(what.size(), place.size()) << c.text;
            // One line of ASCII: none of the file's bytes are echoed.
            EXPECT_TRUE(std::all_of(what.begin(), what.end(), [](char ch) {
                return ch >= 0x20 && ch < 0x7f;
            })) << what;
        }
    }
}

TEST_F(Snapshot, RefusesABadCaptureByName) {
    struct {
        std::string text, error;
    } cases[] = {
        {"{\"schema\":1,\"board\":false}", "the capture shows no board"},
        {edited("\"schema\":1", "\"schema\":3"), "schema: expected 1 or 2"},
        {"[1]", "schema: expected 1 or 2"},
        {edited("\"board_type\":1", "\"board_type\":1.5"),
         "board_type: expected a whole number or null"},
        {edited("\"psus\":[", "\"psus\":[{},"), "psus: expected an array of 2"},
        {edited("{\"psu\":2", "{\"psu\":3"), "psus[1].psu: expected from 1 to 2"},
        {edited("\"present\":true,\"powered\"", "\"present\":\"yes\",\"powered\""),
         "psus[0].present: expected true, false or null"},
        {edited("\"model\":\"FSE049-180G\"", "\"model\":49"),
         "psus[0].model: expected a string or null"},
        {edited("\"ot_fault\":1", "\"ot_fault\":true"),
         "psus[0].items.ot_fault: expected a whole number or null"},
        {edited("\"schema\":1", "\"schema\":2"),
         "psus[0].items.vout_ov_fault: expected true, false or null"},
        {edited("{\"fan\":3,\"rpm\":480", "{\"fan\":3,\"rpm\":\"480\""),
         "trays[1].fans[0].rpm: expected a whole number or null"},
        {edited("{\"port\":32,", "{\"port\":33,"), "ports[31].port: expected from 1 to 32"},
        {edited("\"unreadable\":[]", "\"unreadable\":[{\"path\":1}]"),
         "unreadable[0].path: expected a string or null"},
        {edited("\"unreadable\":[]", "\"unreadable\":[{}]"),
         "unreadable[0]: expected a path and an error"},
    };
    for (const auto &c : cases) {
        try {
            snapshot::apply(board(), c.text);
            ADD_FAILURE() << c.text << ": taken";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

int run_cli(const std::string &args, std::string &out) {
    FILE *p = popen((kCli + " " + args + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    out.clear();
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// vboard serve --snapshot serves the capture; a bad one ends it at once, named.
TEST_F(Snapshot, ServeStartsFromACaptureOrSaysWhyNot) {
    sb().write_file("/run/vboard/field.json", capture());
    sb().write_file("/run/vboard/bad.json", "{\"schema\":1,\"board\":false}\n");
    std::string out;
    EXPECT_EQ(run_cli("serve --snapshot /run/vboard/bad.json", out), 1);
    EXPECT_EQ(out, "vboard: snapshot /run/vboard/bad.json: the capture shows no board\n");
    EXPECT_EQ(run_cli("serve --snapshot /run/vboard/none.json", out), 1);
    EXPECT_EQ(out, "vboard: snapshot /run/vboard/none.json: cannot read it\n");
    EXPECT_EQ(run_cli("serve --preset demo --snapshot /run/vboard/field.json", out), 2);

    const std::string sock = "/run/vboard/serve.sock";
    pid_t pid = sb().spawn({kCli, "serve", "--sock", sock, "--snapshot", "/run/vboard/field.json"});
    ASSERT_TRUE(wait_until([&] { return run_cli("--sock " + sock + " dump", out) == 0; }));
    EXPECT_EQ(read_text(kCpld2 + "fan_tray1_6_present"), "8\n");
    EXPECT_EQ(read_text(kDev + "5-0058/hwmon/hwmon3/mfr_model"), "FSE049-180G\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(sb().wait_exit(pid), 0);
}

}  // namespace
}  // namespace vboard::test
