// The board's text control protocol: one command a line, one answer each.
// Used by `vboard serve` over its socket and by tests through the CLI.
#pragma once

#include <string>

#include "vboard/board.h"

namespace vboard::control {

// Runs one command line; the answer ends with a newline and starts with
// "error: " when the command was refused.
std::string execute(Board &board, const std::string &line);

// The board a person starts with: "demo" (PSUs, trays, a few modules) or "empty".
void apply_preset(Board &board, const std::string &preset);

std::string help();

}  // namespace vboard::control
