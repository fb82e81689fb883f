// kel-board-status on the transceivers: kel_xcvr_servd's transceivers.json
// shown as a table, under "transceivers" in --json and as kel_xcvr_ metrics;
// old data or a daemon that does not run said so, not shown as current; and
// the real daemon on the virtual board, a module made hot.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "child.h"
#include "daemon_launcher.h"
#include "kel_status/panel.h"
#include "status_support.h"
#include "vboard/board.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kTool = KEL_BOARD_STATUS_BIN;
const std::string kFile = "/run/kel_xcvr_servd/transceivers.json";
constexpr double kT = 1736025000;  // 2025-01-04T21:10:00Z, the fixture's "now"
constexpr long kPid = 4242;

// A port as kel_xcvr_servd writes it; the members the test does not give are
// those of an empty cage.
json port(int n, const char *state = "empty") {
    return {{"port", n},
            {"state", state},
            {"inventory", nullptr},
            {"thresholds", nullptr},
            {"monitors", nullptr},
            {"flags_raised", json::array()},
            {"flag_counts", json::object()},
            {"stale", false},
            {"read_errors", 0},
            {"last_error", nullptr}};
}

json inventory(const std::string &vendor, const std::string &part, const std::string &serial,
               bool copper = false) {
    return {{"read_at", kT - 300},
            {"identifier", 17},
            {"revision_compliance", 8},
            {"flat_memory", copper},
            {"monitors", !copper},
            {"extended_identifier", 0x80},
            {"connector", copper ? 0x23 : 0x0c},
            {"compliance", "8000000000000000"},
            {"encoding", 5},
            {"bit_rate_mbd", 25750},
            {"device_technology", copper ? 0xa0 : 0},
            {"vendor", vendor},
            {"vendor_oui", "00:1b:21"},
            {"part_number", part},
            {"revision", "A0"},
            {"wavelength_nm", copper ? json() : json(850)},
            {"serial", serial},
            {"date_code", "240115"},
            {"diagnostic_monitoring_type", copper ? 0 : 0x3c},
            {"cc_base_ok", true},
            {"cc_ext_ok", true}};
}

// The levels of a typical SR4 module: high alarm, low alarm, high warning, low warning.
json levels(double ha, double la, double hw, double lw) {
    return {{"high_alarm", ha}, {"low_alarm", la}, {"high_warning", hw}, {"low_warning", lw}};
}

json thresholds() {
    return {{"read_at", kT - 300},
            {"temperature_celsius", levels(75, -5, 70, 0)},
            {"supply_voltage_volts", levels(3.63, 2.97, 3.465, 3.135)},
            {"rx_power_watts", levels(0.0021878, 0.0000468, 0.0017378, 0.0000741)},
            {"tx_bias_amperes", levels(0.01, 0.002, 0.0095, 0.003)},
            {"tx_power_watts", levels(0.0021878, 0.0000912, 0.0017378, 0.0001445)}};
}

json monitors(double at, double temp, double vcc, json rx, json tx, json bias) {
    return {{"read_at", at},        {"temperature_celsius", temp}, {"supply_voltage_volts", vcc},
            {"rx_power_watts", rx}, {"tx_bias_amperes", bias},     {"tx_power_watts", tx}};
}

// Port 5 an optical module, lanes 0.5 mW (-3.01 dBm), 1 mW (0 dBm), dark and
// 0.0501187 mW (-13.00 dBm), its Rx lanes 3 and 4 flagged low; 7 a copper
// cable with a bad CC_EXT; 9 left masked, with hostile text; 12 stale after
// failed reads; 20 not ready; 21 failed its set-up.
json fixture(double written = kT - 1) {
    json ports = json::array();
    for (int n = 1; n <= 32; n++) ports.push_back(port(n));
    json &p5 = ports[4];
    p5["state"] = "set_up";
    p5["inventory"] = inventory("KEL VIRTUAL", "VQSFP-PC3", "VB05");
    p5["thresholds"] = thresholds();
    p5["monitors"] = monitors(kT - 4, 35.5, 3.3, {0.0005, 0.001, 0, 5.01187e-05},
                              {0.0009, 0.0009, 0.0009, 0.0009}, {0.0065, 0.0065, 0.0065, 0.0065});
    p5["flags_raised"] = {"rx3_power_low_alarm", "rx3_power_low_warning", "rx4_power_low_warning"};
    p5["flag_counts"] = {{"temperature_high_warning", 3},
                         {"rx3_power_low_alarm", 2},
                         {"rx3_power_low_warning", 2},
                         {"rx4_power_low_warning", 1}};
    json &p7 = ports[6];
    p7["state"] = "set_up";
    p7["inventory"] = inventory("KEL VIRTUAL", "VQSFP-CU3M", "VB07", true);
    p7["inventory"]["cc_ext_ok"] = false;
    // Bytes 01 FF C3 A9 22 5C 1B and S 07 07 07 07, as the daemon escapes them.
    json &p9 = ports[8];
    p9["state"] = "left_masked";
    p9["inventory"] =
        inventory("\\x01\\xFF\\xC3\\xA9\\x22\\\\\\x1B", "EVIL-PART", "S\\x07\\x07\\x07\\x07");
    json &p12 = ports[11];
    p12["state"] = "set_up";
    p12["inventory"] = inventory("KEL VIRTUAL", "VQSFP-PC1", "VB12");
    p12["thresholds"] = thresholds();
    p12["monitors"] = monitors(kT - 40, 40, 3.25, {0.0008, 0.0008, 0.0008, 0.0008},
                               {0.0008, 0.0008, 0.0008, 0.0008}, {0.006, 0.006, 0.006, 0.006});
    p12["stale"] = true;
    p12["read_errors"] = 3;
    p12["last_error"] = {{"at", kT - 2},
                         {"what", "diagnostics"},
                         {"byte", 22},
                         {"error", "No such device or address"}};
    ports[19]["state"] = "not_ready";
    ports[20]["state"] = "setup_failed";
    return {{"schema", 1},
            {"pid", kPid},
            {"started_at", kT - 3600},
            {"written_at", written},
            {"interval_seconds", 10},
            {"ports", ports}};
}

void write_file(const std::string &text) {
    std::filesystem::create_directories("/run/kel_xcvr_servd");
    std::ofstream(kFile + ".tmp") << text;
    std::filesystem::rename(kFile + ".tmp", kFile);
}

kel_status::Daemon running_daemon(long pid = kPid) {
    kel_status::Daemon d;
    d.name = "kel_xcvr_servd";
    d.up = true;
    d.pid = pid;
    return d;
}

// The panel's lines from the one starting with first to the end.
std::string section(const std::string &text, const std::string &first) {
    size_t at = text.find("\n" + first);
    return at == std::string::npos ? "" : text.substr(at + 1);
}

class OpsStatusXcvr : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
        board_->brd_type(1).psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::normal());
        board_->trays_all_good();
    }
    vboard::Board &board() { return *board_; }
    std::optional<vboard::Sandbox> sb_;
    std::optional<vboard::Board> board_;
};

// The fixture is what the daemon publishes: valid against its schema.
TEST_F(OpsStatusXcvr, FixtureIsOfTheDaemonsSchema) {
    ops_test::expect_valid_json_against(KEL_XCVR_FILE_SCHEMA, fixture().dump() + "\n");
}

const char kTable[] =
    "Transceivers: read by kel_xcvr_servd every 10 s, the file written 1 s ago\n"
    "Port Vendor           Part number      Serial            Temp C  Vcc V  Age\n"
    "   5 KEL VIRTUAL      VQSFP-PC3        VB05                35.5   3.30  4 s\n"
    "     Rx dBm (mW)  -3.01 (0.500)   0.00 (1.000)   -inf (0.000) -13.00 (0.050)\n"
    "     Tx dBm (mW)  -0.46 (0.900)  -0.46 (0.900)  -0.46 (0.900)  -0.46 (0.900)\n"
    "     Bias mA               6.50           6.50           6.50           6.50\n"
    "     raised: rx3_power_low_alarm, rx3_power_low_warning, rx4_power_low_warning\n"
    "   7 KEL VIRTUAL      VQSFP-CU3M       VB07                   -      -  -\n"
    "     inventory check code CC_EXT wrong\n"
    "   9 \\x01\\xff\xc3\xa9\"\\\\\\x1b EVIL-PART        S\\x07\\x07\\x07\\x~       -      -  -\n"
    "     left masked\n"
    "  12 KEL VIRTUAL      VQSFP-PC1        VB12                40.0   3.25  40 s\n"
    "     Rx dBm (mW)  -0.97 (0.800)  -0.97 (0.800)  -0.97 (0.800)  -0.97 (0.800)\n"
    "     Tx dBm (mW)  -0.97 (0.800)  -0.97 (0.800)  -0.97 (0.800)  -0.97 (0.800)\n"
    "     Bias mA               6.00           6.00           6.00           6.00\n"
    "     stale: 3 read errors, the last: diagnostics at byte 22 (No such device or\n"
    "       address)\n"
    "  20 (not ready)\n"
    "  21 (set-up failed)\n";

// The table from the file as a running daemon left it: every value worked
// out by hand (10 log10(P / 1 mW)), the module's text by the panel's rule, at
// most 80 columns; it follows the port lines.
TEST_F(OpsStatusXcvr, TableShowsEachModule) {
    board().start();
    write_file(fixture().dump());
    kel_status::Panel p = kel_status::read_panel();
    p.transceivers = kel_status::read_transceivers(running_daemon(), kT);
    ASSERT_TRUE(p.transceivers.current) << p.transceivers.why;
    std::string text = kel_status::render_panel(p);
    std::string table = section(text, "Transceivers:");
    EXPECT_EQ(table.substr(0, table.find("\nDaemon ") + 1), std::string(kTable) + "\n") << text;
    EXPECT_NE(text.find("modules in ports: none\n\nTransceivers:"), std::string::npos) << text;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        size_t cols = 0;
        for (unsigned char c : line) cols += (c & 0xc0) != 0x80;
        EXPECT_LE(cols, 80u) << line;
    }
}

// --json: the same modules, with the module's bytes as characters.
TEST_F(OpsStatusXcvr, JsonCarriesTheModules) {
    board().start();
    write_file(fixture().dump());
    kel_status::Panel p = kel_status::read_panel();
    p.transceivers = kel_status::read_transceivers(running_daemon(), kT);
    std::string out = kel_status::render_json(p, static_cast<time_t>(kT));
    ops_test::expect_valid_json(out);
    json t = json::parse(out)["transceivers"];
    EXPECT_EQ(t["current"], true);
    EXPECT_TRUE(t["why"].is_null());
    EXPECT_EQ(t["pid"], kPid);
    EXPECT_EQ(t["written"], "2025-01-04T21:09:59Z");
    EXPECT_EQ(t["age_seconds"], 1);
    ASSERT_EQ(t["modules"].size(), 6u);
    const json &m = t["modules"][0];
    EXPECT_EQ(m["port"], 5);
    EXPECT_EQ(m["inventory"]["identifier"], "QSFP28");
    EXPECT_EQ(m["inventory"]["vendor"], "KEL VIRTUAL");
    EXPECT_EQ(m["monitors"]["age_seconds"], 4);
    EXPECT_EQ(m["monitors"]["lanes"][0], json({{"lane", 1},
                                               {"rx_power_watts", 0.0005},
                                               {"rx_power_dbm", -3.01},
                                               {"tx_power_watts", 0.0009},
                                               {"tx_power_dbm", -0.46},
                                               {"tx_bias_amperes", 0.0065}}));
    EXPECT_TRUE(m["monitors"]["lanes"][2]["rx_power_dbm"].is_null());
    EXPECT_EQ(m["monitors"]["lanes"][3]["rx_power_dbm"], -13.0);
    EXPECT_EQ(m["thresholds"]["temperature_celsius"]["high_warning"], 70);
    EXPECT_EQ(m["flag_counts"]["temperature_high_warning"], 3);
    EXPECT_EQ(t["modules"][1]["inventory"]["check_codes_ok"], false);
    // 01 FF C3 A9 22 5C 1B: U+0001, U+00FF (a byte that is not UTF-8), é, ", \, U+001B.
    EXPECT_EQ(t["modules"][2]["inventory"]["vendor"], "\x01\xc3\xbf\xc3\xa9\"\\\x1b");
    EXPECT_EQ(t["modules"][3]["last_error"]["byte"], 22);
    EXPECT_EQ(t["modules"][4]["state"], "not_ready");
}

bool has_line(const std::string &text, const std::string &line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

// --prometheus: base units, 0 W for the dark lane, the module's thresholds
// and flags, label values valid UTF-8 whatever the module says; promtool
// finds nothing to say.
TEST_F(OpsStatusXcvr, MetricsInBaseUnits) {
    board().start();
    write_file(fixture().dump());
    kel_status::Panel p = kel_status::read_panel();
    p.transceivers = kel_status::read_transceivers(running_daemon(), kT);
    std::string prom = kel_status::render_prometheus(p);
    for (const char *line : {
             "kel_xcvr_data_current 1",
             "kel_xcvr_servd_start_timestamp_seconds 1736021400",
             "kel_xcvr_file_written_timestamp_seconds 1736024999",
             "kel_xcvr_read_interval_seconds 10",
             "kel_xcvr_data_timestamp_seconds{port=\"5\"} 1736024996",
             "kel_xcvr_data_timestamp_seconds{port=\"12\"} 1736024960",
             "kel_xcvr_state{port=\"5\",state=\"set_up\"} 1",
             "kel_xcvr_state{port=\"5\",state=\"empty\"} 0",
             "kel_xcvr_state{port=\"1\",state=\"empty\"} 1",
             "kel_xcvr_state{port=\"9\",state=\"left_masked\"} 1",
             "kel_xcvr_state{port=\"21\",state=\"setup_failed\"} 1",
             "kel_xcvr_info{port=\"5\",identifier=\"QSFP28\",vendor=\"KEL VIRTUAL\","
             "part_number=\"VQSFP-PC3\",revision=\"A0\",serial=\"VB05\"} 1",
             "kel_xcvr_info{port=\"9\",identifier=\"QSFP28\",vendor=\"\\\\x01\\\\xff\xc3\xa9\\\""
             "\\\\\\\\\\\\x1b\",part_number=\"EVIL-PART\",revision=\"A0\","
             "serial=\"S\\\\x07\\\\x07\\\\x07\\\\x07\"} 1",
             "kel_xcvr_data_stale{port=\"12\"} 1",
             "kel_xcvr_data_stale{port=\"5\"} 0",
             "kel_xcvr_read_errors_total{port=\"12\"} 3",
             "kel_xcvr_read_errors_total{port=\"20\"} 0",
             "kel_xcvr_temperature_celsius{port=\"5\"} 35.5",
             "kel_xcvr_supply_voltage_volts{port=\"5\"} 3.3",
             "kel_xcvr_rx_power_watts{port=\"5\",lane=\"1\"} 0.0005",
             "kel_xcvr_rx_power_watts{port=\"5\",lane=\"2\"} 0.001",
             "kel_xcvr_rx_power_watts{port=\"5\",lane=\"3\"} 0",
             "kel_xcvr_rx_power_watts{port=\"5\",lane=\"4\"} 5.01187e-05",
             "kel_xcvr_tx_power_watts{port=\"5\",lane=\"1\"} 0.0009",
             "kel_xcvr_tx_bias_amperes{port=\"5\",lane=\"4\"} 0.0065",
             "kel_xcvr_temperature_threshold_celsius{port=\"5\",level=\"high_alarm\"} 75",
             "kel_xcvr_temperature_threshold_celsius{port=\"5\",level=\"high_warning\"} 70",
             "kel_xcvr_temperature_threshold_celsius{port=\"5\",level=\"low_alarm\"} -5",
             "kel_xcvr_supply_voltage_threshold_volts{port=\"5\",level=\"low_warning\"} 3.135",
             "kel_xcvr_rx_power_threshold_watts{port=\"5\",level=\"low_warning\"} 7.41e-05",
             "kel_xcvr_tx_power_threshold_watts{port=\"5\",level=\"low_alarm\"} 9.12e-05",
             "kel_xcvr_tx_bias_threshold_amperes{port=\"5\",level=\"high_alarm\"} 0.01",
             "kel_xcvr_flag_raised{port=\"5\",flag=\"temperature_high_warning\"} 0",
             "kel_xcvr_flag_raised{port=\"5\",flag=\"rx_power_low_alarm\",lane=\"3\"} 1",
             "kel_xcvr_flag_raised{port=\"5\",flag=\"rx_power_low_warning\",lane=\"4\"} 1",
             "kel_xcvr_flag_raised_total{port=\"5\",flag=\"temperature_high_warning\"} 3",
             "kel_xcvr_flag_raised_total{port=\"5\",flag=\"rx_power_low_alarm\",lane=\"3\"} 2",
             "# TYPE kel_xcvr_read_errors_total counter",
             "# TYPE kel_xcvr_flag_raised_total counter",
         }) {
        EXPECT_TRUE(has_line(prom, line)) << line;
    }
    // The stale module's values, and a copper cable's, are not exported.
    for (const char *absent :
         {"kel_xcvr_temperature_celsius{port=\"12\"}", "kel_xcvr_rx_power_watts{port=\"12\"",
          "{port=\"7\",level=", "kel_xcvr_temperature_celsius{port=\"7\"}", " -inf\n", "Inf", "NaN",
          "nan"}) {
        EXPECT_EQ(prom.find(absent), std::string::npos) << absent;
    }
    ops_test::PromCheck check = ops_test::promtool_check_text(prom);
    if (check.status) {
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output, "");
    }
}

// What the tool says of data that is not current, in each form: the panel
// says why and how old; --json flags it; the metrics keep only the times.
struct NotCurrent {
    const char *name;
    bool daemon_up;
    long daemon_pid;
    double written;
    const char *why;
};

void PrintTo(const NotCurrent &c, std::ostream *os) {
    *os << c.name;
}

class OpsStatusXcvrNotCurrent : public OpsStatusXcvr,
                                public ::testing::WithParamInterface<NotCurrent> {};

TEST_P(OpsStatusXcvrNotCurrent, IsSaid) {
    const NotCurrent &c = GetParam();
    board().start();
    write_file(fixture(c.written).dump());
    kel_status::Daemon d = running_daemon(c.daemon_pid);
    d.up = c.daemon_up;
    kel_status::Panel p = kel_status::read_panel();
    p.transceivers = kel_status::read_transceivers(d, kT);
    EXPECT_FALSE(p.transceivers.current);
    std::string age = std::to_string(static_cast<long>(kT - c.written));
    std::string text = kel_status::render_panel(p);
    EXPECT_NE(text.find("\n\nTransceiver data is " + age + " s old: " + c.why +
                        "\n  the values below are the last read, not current\nPort "),
              std::string::npos)
        << text;
    std::string out = kel_status::render_json(p, static_cast<time_t>(kT));
    ops_test::expect_valid_json(out);
    json t = json::parse(out)["transceivers"];
    EXPECT_EQ(t["current"], false);
    EXPECT_EQ(t["why"], c.why);
    EXPECT_EQ(t["age_seconds"], kT - c.written);
    std::string prom = kel_status::render_prometheus(p);
    EXPECT_TRUE(has_line(prom, "kel_xcvr_data_current 0")) << prom;
    EXPECT_TRUE(has_line(prom, "kel_xcvr_data_timestamp_seconds{port=\"5\"} 1736024996"));
    for (const char *absent :
         {"kel_xcvr_temperature_celsius{", "kel_xcvr_info{", "kel_xcvr_state{", "kel_xcvr_flag"}) {
        EXPECT_EQ(prom.find(absent), std::string::npos) << absent;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , OpsStatusXcvrNotCurrent,
    ::testing::Values(NotCurrent{"DaemonDown", false, kPid, kT - 1, "kel_xcvr_servd not running"},
                      NotCurrent{"AnEarlierDaemonsFile", true, 999, kT - 1,
                                 "left by an earlier kel_xcvr_servd (pid 4242)"},
                      // Three intervals is 30 s: 31 s with modules set up is too old.
                      NotCurrent{"NotReplaced", true, kPid, kT - 31,
                                 "kel_xcvr_servd replaces it every 10 s"}),
    [](const ::testing::TestParamInfo<NotCurrent> &i) { return std::string(i.param.name); });

// With no module set up the daemon writes only when a port changes: an old
// file is current. 30 s is the limit with one set up.
TEST_F(OpsStatusXcvr, OldFileWithoutModulesIsCurrent) {
    board().start();
    json f = fixture(kT - 30);
    EXPECT_FALSE(kel_status::read_transceivers(running_daemon(), kT).current);  // no file
    write_file(f.dump());
    EXPECT_TRUE(kel_status::read_transceivers(running_daemon(), kT).current);
    for (json &p : f["ports"])
        if (p["state"] == "set_up") p["state"] = "not_ready";
    f["written_at"] = kT - 86400;
    write_file(f.dump());
    EXPECT_TRUE(kel_status::read_transceivers(running_daemon(), kT).current);
}

// Run as a command, with no daemon: a missing file is said and is no error;
// a malformed one is named and makes the status 1.
TEST_F(OpsStatusXcvr, MissingAndMalformedFile) {
    board().start();
    ops_test::RunResult r = ops_test::run({kTool});
    EXPECT_NE(r.output.find("\n\nNo transceiver data: kel_xcvr_servd not running\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Unreadable:"), std::string::npos) << r.output;
    ops_test::RunResult j = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(j.output);
    json t = json::parse(j.output)["transceivers"];
    EXPECT_EQ(t["read"], false);
    EXPECT_EQ(t["why"], "kel_xcvr_servd not running");
    EXPECT_EQ(t["modules"], json::array());
    ops_test::RunResult prom = ops_test::run({kTool, "--prometheus"});
    EXPECT_TRUE(has_line(prom.output, "kel_xcvr_data_current 0")) << prom.output;
    EXPECT_EQ(prom.output.find("kel_xcvr_file_written"), std::string::npos);

    json f = fixture();
    f["ports"][4]["monitors"]["rx_power_watts"] = {0.1, 0.1};
    for (const std::string &bad : {std::string("{\"schema\":1,"), f.dump()}) {
        write_file(bad);
        r = ops_test::run({kTool});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("\n\nNo transceiver data: its file is malformed\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("  /run/kel_xcvr_servd/transceivers.json: unreadable (malformed: "),
                  std::string::npos)
            << r.output;
        j = ops_test::run({kTool, "--json"});
        ops_test::expect_valid_json(j.output);
    }
    EXPECT_NE(r.output.find("(malformed: rx_power_watts is not 4 lanes)"), std::string::npos)
        << r.output;
}

// The real daemon on the virtual board: a module set up shows its inventory
// and values; made hot (72 C, over its 70 C high warning) the next read shows
// the temperature and the flag raised.
TEST_F(OpsStatusXcvr, RealDaemonModuleMadeHot) {
    board().start();
    kel_test::Daemon daemon(board(), KEL_XCVR_SERVD_BIN);
    ASSERT_TRUE(daemon.start({.acpid_clients = 2, .gpes = {0x47, 0x02}})) << daemon.failure();
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    auto prom = [] { return ops_test::run({kTool, "--prometheus"}).output; };
    // Set-up, 5 s of settling, a slot of the 10 s cycle.
    ASSERT_TRUE(vboard::wait_until(
        [&] {
            return prom().find("\nkel_xcvr_temperature_celsius{port=\"5\"} 35\n") !=
                   std::string::npos;
        },
        30s))
        << prom();
    std::string text = ops_test::run({kTool}).output;
    EXPECT_NE(
        text.find("\n   5 KEL VIRTUAL      VQSFP-PC3        VB05                35.0   3.30  "),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\n     Rx dBm (mW)  -0.97 (0.800)  -0.97 (0.800)  -0.97 (0.800)  "
                        "-0.97 (0.800)\n"),
              std::string::npos)
        << text;
    std::string metrics = prom();
    EXPECT_TRUE(has_line(metrics, "kel_xcvr_data_current 1")) << metrics;
    EXPECT_TRUE(has_line(metrics,
                         "kel_xcvr_info{port=\"5\",identifier=\"QSFP28\",vendor=\"KEL VIRTUAL\","
                         "part_number=\"VQSFP-PC3\",revision=\"A0\",serial=\"VB05\"} 1"))
        << metrics;
    board().qsfp_monitor(5, vboard::QsfpMonitor::kTemperature, 0, 72.0);
    const std::string flag =
        "\nkel_xcvr_flag_raised{port=\"5\",flag=\"temperature_high_warning\"} 1\n";
    ASSERT_TRUE(vboard::wait_until([&] { return prom().find(flag) != std::string::npos; }, 15s))
        << prom();
    metrics = prom();
    EXPECT_TRUE(has_line(metrics, "kel_xcvr_temperature_celsius{port=\"5\"} 72")) << metrics;
    text = ops_test::run({kTool}).output;
    EXPECT_NE(text.find("   72.0   3.30  "), std::string::npos) << text;
    EXPECT_NE(text.find("\n     raised: temperature_high_warning\n"), std::string::npos) << text;
    ops_test::RunResult j = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(j.output);
    ASSERT_EQ(daemon.terminate(), std::optional<int>(0));
}

}  // namespace
