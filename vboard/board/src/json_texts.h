// JSON texts one after another, as a kel-board-status --json --watch capture
// holds them, read with nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vboard::json {

// One JSON text or more, separated by whitespace: one object a line, or
// pretty-printed. Throws std::invalid_argument("line L column C: what"),
// the place being the last character read (or the end of the text) counted
// over the whole text, not within the text that failed.
std::vector<nlohmann::json> parse_texts(const std::string &text);

}  // namespace vboard::json
