#include "text.h"

#include <cerrno>
#include <climits>
#include <cstdio>

namespace vboard::text {

std::string_view store_text(std::string_view bytes) {
    size_t end = bytes.find_first_of(std::string_view("\0\n", 2));
    return end == std::string_view::npos ? bytes : bytes.substr(0, end);
}

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

int parse_int(std::string_view bytes, int base, int &out) {
    std::string_view s = store_text(bytes);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.empty()) return -EINVAL;
    long long value = 0;
    for (char c : s) {
        int d = digit_value(c);
        if (d >= base) return -EINVAL;
        value = value * base + d;
        if (value > static_cast<long long>(INT_MAX) + 1) return -ERANGE;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return -ERANGE;
    out = static_cast<int>(value);
    return 0;
}

std::string hex(long value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lx\n", value);
    return buf;
}

std::string dec(long value) {
    return std::to_string(value) + "\n";
}

}  // namespace vboard::text
