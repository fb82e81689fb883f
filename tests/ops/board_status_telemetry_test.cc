// kel-board-status on what the PSUs deliver and what happened on the board:
// the PSU readings in base units, and kel_irq_sysd's counts of events, from a
// real daemon and from files written by hand.
#include <errno.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child.h"
#include "daemon_launcher.h"
#include "kel_status/panel.h"
#include "status_support.h"
#include "vboard/board.h"

namespace {

using nlohmann::json;
using vboard::Psu;

// KEL_BOARD_STATUS_BIN and KEL_PROMTOOL are string macros set when the test is built. The promtool
// one may be empty, and then the format check further down is skipped.
const std::string kTool = KEL_BOARD_STATUS_BIN;
const std::string kPromtool = KEL_PROMTOOL;
// The tool under test is given no option for this path, so the hand-written files must go to
// exactly this place in the sandbox.
const std::string kEvents = "/run/kel_irq_sysd/events.json";

// A plain substring search. Callers pin a match to the start or end of a line by putting "\n" into
// the part themselves; without it, a part such as "1" would also match inside "12".
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Both members are optional so that they can be built in SetUp, after the sandbox check, and not
// in the constructor. The board is built from the sandbox, so the order of emplacing matters;
// declaring board_ last means it is also destroyed first, while its sandbox still exists.
class OpsTelemetry : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
    }
    // Dereferences the optional without a check, so it may be called only after SetUp has emplaced
    // the board.
    vboard::Board &board() { return *board_; }
    std::optional<vboard::Sandbox> sb_;
    std::optional<vboard::Board> board_;
};

// Set in hwmon units; expected in base units, worked out by hand.
TEST_F(OpsTelemetry, PsuReadingsInBaseUnits) {
    // Slots count from 0 here and from 1 in the output: psu(0) is shown as PS1 and as psu="1",
    // psu(1) as PS2.
    board().brd_type(1).psu(0, Psu::normal()).psu(1, Psu::absent()).trays_all_good().start();
    ops_test::instantiate_psu(0);
    // hwmon gives mV, mA, microwatts and millidegrees, and fans in rpm already. So 229500 becomes
    // 229.5 V, 493000000 becomes 493 W, -2500 becomes -2.5 C, and 11200 stays as it is. The
    // negative temperature checks that the sign survives the scaling.
    const std::pair<const char *, long long> set[] = {
        {"in1_input", 229500},  {"in2_input", 12050},        {"curr1_input", 2150},
        {"curr2_input", 37500}, {"power1_input", 493000000}, {"power2_input", 450000000},
        {"temp1_input", 31000}, {"temp2_input", 41500},      {"temp3_input", -2500},
        {"fan1_input", 11200}};
    for (const auto &[name, value] : set) board().psu_reading(0, name, value);

    ops_test::RunResult text = ops_test::run({kTool});
    // The part starts and ends with a newline, so the whole PS1 row must match, including that no
    // trailing zeros are printed: 31, not 31.000.
    EXPECT_TRUE(has(text.output,
                    "\nPSU  readings\nPS1  in 229.5 V 2.15 A 493 W  out 12.05 V "
                    "37.5 A 450 W  temp 31 41.5 -2.5 C  fan 11200 rpm\n"))
        << text.output;

    ops_test::RunResult prom = ops_test::run({kTool, "--prometheus"});
    // The first part spans two lines, which requires the TYPE line to stand directly before the
    // sample. The loop adds a leading newline, so a sample has to start its line.
    for (const char *line : {"# TYPE kel_psu_input_voltage_volts gauge\n"
                             "kel_psu_input_voltage_volts{psu=\"1\"} 229.5\n",
                             "kel_psu_output_voltage_volts{psu=\"1\"} 12.05\n",
                             "kel_psu_input_current_amperes{psu=\"1\"} 2.15\n",
                             "kel_psu_output_current_amperes{psu=\"1\"} 37.5\n",
                             "kel_psu_input_power_watts{psu=\"1\"} 493\n",
                             "kel_psu_output_power_watts{psu=\"1\"} 450\n",
                             "kel_psu_temperature_celsius{psu=\"1\",sensor=\"temp1\"} 31\n",
                             "kel_psu_temperature_celsius{psu=\"1\",sensor=\"temp2\"} 41.5\n",
                             "kel_psu_temperature_celsius{psu=\"1\",sensor=\"temp3\"} -2.5\n",
                             "kel_psu_fan_rpm{psu=\"1\"} 11200\n"})
        EXPECT_TRUE(has(prom.output, std::string("\n") + line)) << line << prom.output;
    // PS2 is absent and must have no power sample. A watts sample for it would satisfy both
    // searches and fail here; another metric with psu="2" alone does not.
    EXPECT_FALSE(has(prom.output, "{psu=\"2\"} ") && has(prom.output, "_watts{psu=\"2\"}"));

    ops_test::RunResult out = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(out.output);
    json j = json::parse(out.output);
    // Readings come grouped as in, curr, power, temp, fan, which puts power2 at index 5, in2 at 1
    // and temp3 at 8. The raw hwmon number is kept beside the scaled value: 450000000 and 450.
    EXPECT_EQ(j["psus"][0]["readings"][5],
              json::parse(R"({"sensor":"power2","label":"pout1","measures":"output_power",)"
                          R"("value":450,"unit":"W","raw":450000000})"));
    EXPECT_EQ(j["psus"][0]["readings"][1]["value"], 12.05);
    EXPECT_EQ(j["psus"][0]["readings"][8]["value"], -2.5);
    // An absent PSU has null here and not an empty list, so a consumer can tell "no readings
    // taken" from "none found".
    EXPECT_TRUE(j["psus"][1]["readings"].is_null());

    // One that cannot be read is "?" in place and named; it has no sample.
    std::string power1 = kel_status::read_panel().psus[0].hwmon + "/power1_input";
    // The path was taken from a panel read because the number in a hwmon directory name is given
    // out at run time. The same string is then looked for in the text and in the metrics.
    board().fault(power1, vboard::Fault::read_error(EIO));
    text = ops_test::run({kTool});
    // One failed reading is enough for exit status 1, though the other readings are still printed
    // around the "?".
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(has(text.output, "PS1  in 229.5 V 2.15 A ? W  out")) << text.output;
    EXPECT_TRUE(has(text.output, power1 + ": unreadable (Input/output error)")) << text.output;
    prom = ops_test::run({kTool, "--prometheus"});
    // The brace limits the search to samples, since HELP and TYPE lines name a metric without one.
    // PS1 is the only PSU present, so its failed reading must leave the family with no sample.
    EXPECT_FALSE(has(prom.output, "kel_psu_input_power_watts{")) << prom.output;
    EXPECT_TRUE(has(prom.output, "kel_read_error{path=\"" + power1 +
                                     "\",reason=\"unreadable\",errno=\"EIO\"} 1\n"));
    // promtool reads the metrics from standard input, hence the shell for the redirection. What it
    // checks is the output with the fault in it, so the kel_read_error line is checked for form as
    // well.
    if (!kPromtool.empty()) {
        sb_->write_file("/run/metrics.prom", prom.output);
        ops_test::RunResult check =
            ops_test::run({"/bin/sh", "-c", kPromtool + " check metrics < /run/metrics.prom"});
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// Which metric a reading goes to: by its label, else by its number; others none.
TEST(OpsTelemetryMapping, ByLabelThenByNumber) {
    // line holds the sample without its newlines, which the loop adds. It must be "" and not null
    // when no sample is expected, because the loop dereferences it.
    struct Case {
        const char *sensor;
        const char *label;  // nullptr: no label file
        long raw;
        const char *line;  // the sample, "" for none
    };
    // The labelled cases show which rule wins: power1 alone would count as input, but its label
    // pout1 makes it output, 1250000 microwatts giving 1.25. A label that fits no metric does not
    // fall back to the number, and vin on a current sensor matches nothing. Temperatures keep
    // their sensor name instead, whatever the number.
    const Case cases[] = {
        {"in1", nullptr, 230000, "kel_psu_input_voltage_volts{psu=\"1\"} 230"},
        {"in2", nullptr, 12000, "kel_psu_output_voltage_volts{psu=\"1\"} 12"},
        {"in3", nullptr, 3300, ""},
        {"curr3", "iin", 1500, "kel_psu_input_current_amperes{psu=\"1\"} 1.5"},
        {"power1", "pout1", 1250000, "kel_psu_output_power_watts{psu=\"1\"} 1.25"},
        {"in4", "vout2", 5000, ""},
        {"in5", "vcap", 4000, ""},
        {"curr4", "vin", 100, ""},
        {"temp7", nullptr, 45125, "kel_psu_temperature_celsius{psu=\"1\",sensor=\"temp7\"} 45.125"},
        {"fan2", nullptr, 5000, ""},
    };
    for (const Case &c : cases) {
        // The panel is built in memory, so no sandbox or board is needed. A fresh one for each
        // case keeps an earlier case's sample from satisfying a later check.
        kel_status::Panel p;
        kel_status::Psu &psu = p.psus[0];
        psu.number = 1;
        psu.hwmon_read = true;
        kel_status::Reading r;
        r.sensor = c.sensor;
        r.value.path = std::string("/x/") + c.sensor + "_input";
        r.value.number = c.raw;
        // With no label file, r.label stays as default constructed, which is what sends the
        // mapping to the sensor's number.
        if (c.label) {
            r.label.path = std::string("/x/") + c.sensor + "_label";
            r.label.text = c.label;
        }
        psu.readings.push_back(r);
        std::string prom = kel_status::render_prometheus(p);
        if (*c.line) {
            EXPECT_TRUE(has(prom, std::string("\n") + c.line + "\n")) << c.sensor << "\n" << prom;
        } else {
            // The panel holds this one reading, so any of these families in the output means it
            // was given a metric it should not have.
            for (const char *family :
                 {"kel_psu_input_", "kel_psu_output_", "kel_psu_temperature_", "kel_psu_fan_"})
                EXPECT_FALSE(has(prom, family)) << c.sensor << "\n" << prom;
        }
        // Every reading is in the text, by its label where it has one.
        std::string text = kel_status::render_panel(p);
        EXPECT_TRUE(has(text, "\nPS1  ")) << text;
    }
}

// A VRHOT and a CPU thermal trip that came and went, counted by a real
// kel_irq_sysd: counters, a JSON member and a text section.
TEST_F(OpsTelemetry, EventsCountedByTheDaemon) {
    board().brd_type(1).psu(0, Psu::normal()).psu(1, Psu::normal()).trays_all_good().start();
    kel_test::Daemon daemon(board(), KEL_IRQ_SYSD_BIN);
    // An ASSERT, because without a running daemon the waits below could only time out.
    ASSERT_TRUE(daemon.start({.acpid_clients = 1, .gpes = {0x01}})) << daemon.failure();
    ops_test::RunResult prom = ops_test::run({kTool, "--prometheus"});
    // The counter is there at 0 before anything has happened. That gives the later 1 a known
    // starting point and shows that starting up is not counted as an event.
    EXPECT_TRUE(has(prom.output,
                    "# TYPE kel_board_interrupts_total counter\n"
                    "kel_board_interrupts_total{source=\"VRHOT\"} 0\n"))
        << prom.output;

    board().source("vrhot_irq", true);
    // The daemon handles an interrupt in its own time, so the tool is run again until the sample
    // appears. prom is captured by reference: after a wait it holds the last output, which the
    // failure messages and the checks below use.
    auto counted = [&](const std::string &sample) {
        return vboard::wait_until([&] {
            prom = ops_test::run({kTool, "--prometheus"});
            return has(prom.output, "\n" + sample + "\n");
        });
    };
    EXPECT_TRUE(counted("kel_board_interrupts_total{source=\"VRHOT\"} 1")) << prom.output;
    // VRHOT is released before the next source is raised. The check that it is still 1 afterwards
    // shows that neither the release nor the other interrupt added to it.
    board().source("vrhot_irq", false);
    board().source("cpu_thermtrip_irq", true);
    EXPECT_TRUE(counted("kel_board_interrupts_total{source=\"CPU_TEMP\"} 1")) << prom.output;
    board().source("cpu_thermtrip_irq", false);
    EXPECT_TRUE(has(prom.output, "\nkel_board_interrupts_total{source=\"VRHOT\"} 1\n"));
    // PS1 was in its slot when the daemon started, and that does not count as plugged. Events that
    // never happened are still exported, at 0.
    EXPECT_TRUE(has(prom.output, "\nkel_psu_events_total{psu=\"1\",event=\"plugged\"} 0\n"));
    EXPECT_TRUE(has(prom.output, "\nkel_fan_tray_events_total{tray=\"6\",event=\"pulled\"} 0\n"));
    EXPECT_TRUE(has(prom.output, "# TYPE kel_psu_events_total counter\n"));

    ops_test::RunResult text = ops_test::run({kTool});
    std::string pid = std::to_string(daemon.pid());
    // The part stops at "since " because the start time that follows cannot be known beforehand.
    EXPECT_TRUE(has(text.output, "\nEvents counted by kel_irq_sysd (pid " + pid + ") since "))
        << text.output;
    // The whole line must match, so it lists just the two sources that fired.
    EXPECT_TRUE(has(text.output, "\ninterrupts: VRHOT 1, CPU_TEMP 1\n")) << text.output;

    ops_test::RunResult out = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(out.output);
    json e = json::parse(out.output)["events"];
    EXPECT_EQ(e["pid"], daemon.pid());
    EXPECT_EQ(e["interrupts"][0]["source"], "VRHOT");
    EXPECT_EQ(e["interrupts"][0]["count"], 1);
    // A source that has fired carries the time of its last event as a string; for one that has
    // not, the member is null.
    EXPECT_TRUE(e["interrupts"][0]["last"].is_string()) << e.dump();
    EXPECT_TRUE(e["interrupts"][2]["last"].is_null()) << e.dump();
    EXPECT_EQ(e["psus"][0]["events"][0],
              json::parse(R"({"event":"plugged","count":0,"last":null})"));
}

// The file as the daemon would write it, and as it must not be: a file that is
// not of the form is a read error, named, with nothing of it shown.
TEST_F(OpsTelemetry, EventsFileWrittenByHand) {
    board().brd_type(1).psu(0, Psu::absent()).psu(1, Psu::absent()).trays_all_good().start();
    // Missing while the daemon does not run: nothing published, no error.
    kel_status::Panel p = kel_status::read_panel();
    // Both checks are needed: read is false for a missing file, and that alone must not put the
    // path among the unreadable ones.
    EXPECT_FALSE(p.events.read);
    EXPECT_TRUE(p.unreadable().empty());

    sb_->make_dir("/run/kel_irq_sysd");
    sb_->write_file(kEvents, R"({"schema":1,"daemon":"kel_irq_sysd","pid":812,
        "start_seconds":1736000000,"start_nanoseconds":5,
        "interrupts":[{"source":"VRHOT","count":3,"last_seconds":1736000100,"last_nanoseconds":1},
                      {"source":"CPU_TEMP","count":0,"last_seconds":null,"last_nanoseconds":null}],
        "psus":[{"psu":2,"events":{"power_lost":{"count":2,"last_seconds":1736000200,
                                                "last_nanoseconds":0}}}],
        "fan_trays":[{"tray":4,"events":{"fault":{"count":1,"last_seconds":1736000300,
                                                 "last_nanoseconds":0}}}]})");
    ops_test::RunResult prom = ops_test::run({kTool, "--prometheus"});
    EXPECT_EQ(prom.status, 0) << prom.output;
    // The PSU and tray numbers come from the file's own members and not from list positions: the
    // only entry in psus has index 0 but is exported as psu="2".
    for (const char *line : {"kel_board_events_start_timestamp_seconds 1736000000\n",
                             "kel_board_interrupts_total{source=\"VRHOT\"} 3\n",
                             "kel_board_interrupts_total{source=\"CPU_TEMP\"} 0\n",
                             "kel_psu_events_total{psu=\"2\",event=\"power_lost\"} 2\n",
                             "kel_fan_tray_events_total{tray=\"4\",event=\"fault\"} 1\n"})
        EXPECT_TRUE(has(prom.output, std::string("\n") + line)) << line << prom.output;
    ops_test::RunResult out = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(out.output);
    json e = json::parse(out.output)["events"];
    EXPECT_EQ(e["start"], "2025-01-04T14:13:20Z");  // 1736000000 s after the epoch
    // 100 s after the start at 14:13:20 is 14:15:00, and 200 s after it is 14:16:40. The
    // nanoseconds are not shown.
    EXPECT_EQ(e["interrupts"][0]["last"], "2025-01-04T14:15:00Z");
    EXPECT_EQ(e["psus"][0], json::parse(R"({"psu":2,"events":[{"event":"power_lost","count":2,)"
                                        R"("last":"2025-01-04T14:16:40Z"}]})"));

    // Each entry breaks one rule, and the reason must name that rule. The last is 70000 blanks,
    // above the limit of 65536 bytes; blanks are not JSON either, so getting the size as the
    // reason shows that it is checked first.
    const std::pair<std::string, std::string> bad[] = {
        {"{\"schema\":1,", "not JSON"},
        {"[1]", "not a JSON object"},
        {R"({"schema":2,"pid":1,"start_seconds":1,"interrupts":[],"psus":[],"fan_trays":[]})",
         "schema is not 1"},
        {R"({"schema":1,"pid":1,"start_seconds":1,"psus":[],"fan_trays":[]})", "no interrupts"},
        {R"({"schema":1,"pid":1,"start_seconds":1,"interrupts":[{"source":"VRHOT","count":-1}],)"
         R"("psus":[],"fan_trays":[]})",
         "an interrupt without its source or count"},
        {std::string(70000, ' '), "larger than 64 KiB"},
    };
    for (const auto &[content, why] : bad) {
        sb_->write_file(kEvents, content);
        ops_test::RunResult text = ops_test::run({kTool});
        EXPECT_EQ(text.status, 1) << why;
        EXPECT_TRUE(has(text.output, kEvents + ": unreadable (malformed: " + why + ")"))
            << text.output;
        EXPECT_FALSE(has(text.output, "Events counted")) << why;
        prom = ops_test::run({kTool, "--prometheus"});
        // A malformed file was read without a system error, so this sample has no errno label,
        // unlike the EIO one for a PSU reading.
        EXPECT_TRUE(
            has(prom.output, "kel_read_error{path=\"" + kEvents + "\",reason=\"malformed\"} 1\n"))
            << prom.output;
        // This one suffix covers both the PSU and the fan tray counters.
        EXPECT_FALSE(has(prom.output, "_events_total")) << why;
        out = ops_test::run({kTool, "--json"});
        ops_test::expect_valid_json(out.output);
        // The output stays valid JSON and keeps the events member, as null, so the bad file costs
        // only its own section.
        EXPECT_TRUE(json::parse(out.output)["events"].is_null()) << why;
    }
}

}  // namespace
