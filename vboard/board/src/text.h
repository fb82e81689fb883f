// Text forms of attribute values, parsed and printed the way a kernel
// driver's show/store would.
#pragma once

#include <string>
#include <string_view>

namespace vboard::text {

// The text a store sees: the bytes up to the first NUL or newline.
std::string_view store_text(std::string_view bytes);

// kstrtoint on store_text(bytes): optional sign, digits of the base (base 16
// also takes a 0x prefix), nothing else. 0, -EINVAL or -ERANGE.
int parse_int(std::string_view bytes, int base, int &out);

std::string hex(long value);  // "ff\n"
std::string dec(long value);  // "42\n"

}  // namespace vboard::text
