// Text from the board (an EEPROM's model string, an attribute that is not a
// number) made safe to show and to publish. One rule for the text panel and
// for Prometheus label values:
//
//   - At most max_input bytes of the text are taken; the rest is dropped, so
//     a label's values are bounded by the board (the tool reads 64 bytes of an
//     attribute in any case).
//   - A backslash is written "\\".
//   - Well-formed UTF-8 (RFC 3629: shortest form, no surrogates, at most
//     U+10FFFF) of a character that is not a control character passes as it is.
//   - Each byte of a control character (C0 U+0000..U+001F, DEL U+007F, C1
//     U+0080..U+009F) and each byte that is not part of well-formed UTF-8 is
//     written "\xHH", two lower-case hex digits.
//
// The result is valid UTF-8 with no control character, and the original bytes
// can be read back from it: "\\" is a backslash, "\xHH" a byte, any other
// character itself.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>
#include <string_view>

namespace kel_status {

inline constexpr size_t kBoardTextMax = 64;  // bytes of board text in a label or on the panel
inline constexpr size_t kPathTextMax = 256;  // bytes of a path (ours, with an instance name)

// Length of the well-formed UTF-8 sequence that starts at s[i], 0 when none
// does there. An ASCII byte is a sequence of 1.
size_t utf8_length(std::string_view s, size_t i);

// The text under the rule above.
std::string printable(std::string_view s, size_t max_input = kBoardTextMax);

// Board text for a JSON string: well-formed UTF-8 as it is, and each byte
// that is not part of it the character of that number, U+0080..U+00FF, so
// that a reader sees what the attribute held byte for byte (where nlohmann's
// own choices would put U+FFFD in its place or drop it).
std::string json_text(std::string_view s);

// A time as JSON gives it: UTC, "2024-12-18T10:20:13Z".
std::string utc_text(time_t when);

// A Prometheus label value (text exposition format 0.0.4): printable(s), then
// the format's own escapes of backslash, double quote and newline. Read back
// by a Prometheus parser, the label's value is printable(s).
std::string label_value(std::string_view s, size_t max_input = kBoardTextMax);

}  // namespace kel_status
