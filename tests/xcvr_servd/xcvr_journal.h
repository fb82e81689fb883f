// Short text forms of the board's journal, so that tests compare sequences:
// "port_1_8_rst=10" (a port attribute write), "i2c14 r2" (a byte read),
// "i2c14 w127=00" (a byte write); a failed entry ends in " !<errno>".
#pragma once

#include <set>
#include <string>
#include <vector>

#include "vboard/board.h"

namespace xcvr_test {

std::string describe(const vboard::JournalEntry &e);
bool is_port_write(const vboard::JournalEntry &e);
// Port attribute writes (unless with_writes is false) and the transfers on the
// given buses (all buses when empty).
std::vector<std::string> port_journal(const vboard::Board &board, const std::set<int> &buses = {},
                                      bool with_writes = true);
// The transfers of one module during its set-up: power class byte and mode.
std::vector<std::string> setup_transfers(int bus, uint8_t power_mode);
// Position of the first entry equal to what, at or after from; -1 if none.
int find_entry(const std::vector<std::string> &journal, const std::string &what, int from = 0);

}  // namespace xcvr_test
