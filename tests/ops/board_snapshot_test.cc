// A field board replayed in the lab: what kel-board-status --json captured
// from a served board, served again by vboard serve --snapshot, shows the
// same in text and JSON.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "child.h"
#include "kel_board_paths.h"
#include "status_support.h"
#include "vboard/board.h"

namespace {

using vboard::Fault;
using vboard::Psu;
using vboard::Qsfp;
using vboard::Tray;

const std::string kTool = KEL_BOARD_STATUS_BIN;
const std::string kVboard = KEL_VBOARD_BIN;
const std::string kSock = "/run/vboard/replay.sock";
const std::string kCapture = "/run/vboard/field.json";

// Board type 3 (expects FSE049-180G): PS1 of the wrong type with ot_warning,
// PS2 right, their drivers instantiated PS2 first; tray 2 of the wrong
// airflow, tray 5 pulled, fan 4 stopped and failed; four modules; three
// attributes unreadable in three ways.
void set_up_field_board(vboard::Board &b) {
    b.brd_type(3).psu(0, Psu::normal("FSE048-180G")).psu(1, Psu::normal("FSE049-180G"));
    b.trays_all_good(0).tray(1, Tray::good(1)).tray(4, Tray::empty()).rotor(3, 0, 1);
    b.psu_item(0, 5, 1);
    for (int port : {1, 9, 24, 32}) b.qsfp(port, Qsfp::with_power_class(2));
    b.fault(KEL_FAN_TYPE(6), Fault::read_error(EIO));
    b.fault(KEL_POWER_LED, Fault::missing());
    b.fault(KEL_PORT_9_16 "modsel", Fault::raw("zz\n"));
    b.start();
    ops_test::instantiate_psu(1);
    ops_test::instantiate_psu(0);
}

TEST(OpsSnapshot, ReplayedBoardShowsTheSame) {
    VBOARD_REQUIRE_SANDBOX();
    ops_test::RunResult text, json;
    {
        // The field: a board of the test's own, gone with its sandbox.
        vboard::Sandbox field_sb;
        vboard::Board field(field_sb);
        set_up_field_board(field);
        text = ops_test::run({kTool});
        json = ops_test::run({kTool, "--json"});
    }
    ASSERT_EQ(text.status, 1) << text.output;
    ASSERT_EQ(json.status, 1) << json.output;
    ops_test::expect_valid_json(json.output);
    vboard::Sandbox sb;
    sb.write_file(kCapture, json.output);
    pid_t pid = sb.spawn({kVboard, "serve", "--sock", kSock, "--snapshot", kCapture});
    ASSERT_TRUE(vboard::wait_until([&] {
        return ops_test::run({kVboard, "--sock", kSock, "dump"}).status == 0;
    }));
    ops_test::RunResult text2 = ops_test::run({kTool});
    ops_test::RunResult json2 = ops_test::run({kTool, "--json"});
    EXPECT_EQ(text2.status, 1);
    EXPECT_EQ(text2.output, text.output);
    EXPECT_EQ(ops_test::without_time(json2.output), ops_test::without_time(json.output));
    ops_test::expect_valid_json(json2.output);
    // The capture is worth comparing: it holds each kind of state.
    for (const char *part :
         {"\"schema\":2", "\"board_type\":3", "\"model\":\"FSE048-180G\",\"model_type\":1",
          "\"model_ok\":false", "\"ot_warning\":true", "hwmon3", "\"type_ok\":false",
          "\"tray\":5,\"present\":false", "\"fan\":4,\"rpm\":0", "\"port\":24,\"present\":true",
          "\"error\":\"not a number: \\\"zz\\\"\""})
        EXPECT_NE(json.output.find(part), std::string::npos) << part << "\n" << json.output;
    kill(pid, SIGTERM);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

}  // namespace
