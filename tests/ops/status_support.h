// What the kel-board-status tests share: writes as the daemons make them, and
// a board in a state that every output form has something to say about.
#pragma once

#include <optional>
#include <string>

#include "vboard/board.h"

namespace ops_test {

// Writes as a daemon or the kernel's user would; the tool itself never does.
void put(const std::string &path, const std::string &text);

// Instantiates the PSU driver as kel_irq_sysd does once the PSU has power.
void instantiate_psu(int index);

// Board type 1; PS1 a good FSE048-180G with its driver and ot_fault active,
// PS2 pulled; trays of airflow 0 but tray 4 pulled, fan 3 failed at 480 rpm
// with duty 254, fan 10 at 7200 rpm; modules in 5 (out of reset, selected,
// interrupt let through and pending) and 17; power LED 2, fan panel LED 1,
// tray 2 LED 1. Two attributes unreadable: fan_type3 (EIO) and
// port_25_32_irq_status ("zz"). Starts the board.
void start_known_board(vboard::Board &board);

// Checks captures of --json (one object a line, or several lines) against
// board_status/kel-board-status.schema.json with Debian's python3-jsonschema
// (Draft 2020-12), in one process for all the lines: each line that does not
// conform fails the test, naming the member and the rule. Without the
// validator it says so once and checks nothing.
void expect_valid_json(const std::string &captures);

// The same check against another schema (a daemon's published file).
void expect_valid_json_against(const std::string &schema, const std::string &captures);

// promtool check metrics on text: {status, what it found}; status is
// nullopt without promtool.
struct PromCheck {
    std::optional<int> status;
    std::string output;
};
PromCheck promtool_check_text(const std::string &metrics);

// A --json line without its "time" member, the one thing that differs
// between two reads of the same board.
std::string without_time(const std::string &json);

}  // namespace ops_test
