// The one rule for showing board text: see text_escape.h.
#include "text_escape.h"

namespace kel_status {

size_t utf8_length(std::string_view s, size_t i) {
    auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    // Bytes 0x80..0xc1 and 0xf5..0xff start no sequence: they are continuation bytes, could only
    // lead an overlong form, or would go past U+10FFFF.
    size_t n = c >= 0xf0 && c <= 0xf4  ? 4
               : c >= 0xe0 && c < 0xf0 ? 3
               : c >= 0xc2 && c < 0xe0 ? 2
                                       : 0;
    // Tested before any later byte is read, so a sequence cut off by the end of s is ill-formed
    // and nothing past the end is touched. i itself must be below s.size().
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    unsigned char c1 = byte(i + 1);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0)) return 0;  // overlong, surrogate
    if ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90)) return 0;  // overlong, > U+10FFFF
    return n;
}

namespace {

bool is_control(std::string_view s, size_t i, size_t n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1) return c < 0x20 || c == 0x7f;
    return n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;  // U+0080..U+009F
}

void hex_byte(std::string &out, unsigned char c) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
}

}  // namespace

std::string printable(std::string_view s, size_t max_input) {
    // The cut counts bytes and may split a character; what is left of it is ill-formed and comes
    // out as hex. A two-byte character cut after its 0xc3 ends the result with \xc3.
    s = s.substr(0, max_input);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        if (s[i] == '\\') {
            out += "\\\\";
        } else if (n == 0) {
            hex_byte(out, static_cast<unsigned char>(s[i]));
            n = 1;
        } else if (is_control(s, i, n)) {
            for (size_t k = 0; k < n; k++) hex_byte(out, static_cast<unsigned char>(s[i + k]));
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

std::string json_text(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_length(s, i);
        if (n == 0) {
            // The byte's number as a two-byte character: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 |
            // 0x29 = 0xa9, which is U+00E9. Only bytes from 0x80 up get here, as an ASCII byte has
            // length 1.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out.append(s, i, n);
            i += n - 1;
        }
    }
    return out;
}

std::string utc_text(time_t when) {
    struct tm tm;
    char buf[32];
    gmtime_r(&when, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string label_value(std::string_view s, size_t max_input) {
    std::string out;
    for (char c : printable(s, max_input)) {
        // Backslashes are escaped a second time: one in the board text is two after printable()
        // and four in the label.
        if (c == '\\' || c == '"')
            out += {'\\', c};
        else if (c == '\n')
            out += "\\n";  // printable() leaves none; the format's rule, kept whole
        else
            out += c;
    }
    return out;
}

}  // namespace kel_status
