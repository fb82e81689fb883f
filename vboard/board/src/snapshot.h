// A board as kel-board-status --json saw it on a switch, set up on the
// virtual board: board type, PSUs (with their driver instances), fan trays and
// rotors, the modules present, and the attributes that could not be read.
// LEDs, fan drive and port lines stay at power-up: the daemons drive them.
#pragma once

#include <string>
#include <vector>

#include "vboard/board.h"

namespace vboard::snapshot {

// Sets up a board that has not been started. text is one JSON object, or
// several one a line (a --watch capture), of which the last counts. Throws
// std::invalid_argument naming the field that is wrong. Returns what could
// not be replayed (an unreadable attribute whose reason has no fault), one
// line each.
std::vector<std::string> apply(Board &board, const std::string &text);

}  // namespace vboard::snapshot
