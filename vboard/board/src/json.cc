// Recursive descent over RFC 8259: no extensions (comments, trailing commas,
// NaN, single quotes), strings checked for control characters and bad UTF-8.
#include "vboard/json.h"

#include <cstdlib>
#include <stdexcept>

namespace vboard::json {

namespace {

constexpr int kMaxDepth = 64;

class Parser {
  public:
    explicit Parser(const std::string &text) : s_(text) {}

    bool at_end() {
        skip_space();
        return i_ == s_.size();
    }

    Value value(int depth) {
        if (depth > kMaxDepth) fail("nested too deeply");
        skip_space();
        if (i_ == s_.size()) fail("unexpected end of text");
        char c = s_[i_];
        Value v;
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') {
            v.type = Value::Type::kString;
            v.string = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.type = Value::Type::kNumber;
            v.number = number();
        } else if (literal("true") || literal("false")) {
            v.type = Value::Type::kBool;
            v.boolean = c == 't';
        } else if (!literal("null")) {
            fail(std::string("unexpected character '") + c + "'");
        }
        return v;
    }

    [[noreturn]] void fail(const std::string &what) const {
        size_t line = 1, column = 1;
        for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
            column = s_[k] == '\n' ? 1 : column + 1;
            if (s_[k] == '\n') ++line;
        }
        throw std::invalid_argument("line " + std::to_string(line) + " column " +
                                    std::to_string(column) + ": " + what);
    }

  private:
    void skip_space() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool literal(const char *word) {
        std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }

    void expect(char c) {
        skip_space();
        if (i_ >= s_.size() || s_[i_] != c) fail(std::string("expected '") + c + "'");
        ++i_;
    }

    Value object(int depth) {
        Value v;
        v.type = Value::Type::kObject;
        expect('{');
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, v;
        for (;;) {
            skip_space();
            if (i_ >= s_.size() || s_[i_] != '"') fail("expected a member name");
            v.keys.push_back(string());
            expect(':');
            v.items.push_back(value(depth + 1));
            skip_space();
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, v;
            expect(',');
        }
    }

    Value array(int depth) {
        Value v;
        v.type = Value::Type::kArray;
        expect('[');
        skip_space();
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, v;
        for (;;) {
            v.items.push_back(value(depth + 1));
            skip_space();
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, v;
            expect(',');
        }
    }

    size_t digits() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - start;
    }

    double number() {
        size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0')
            ++i_;
        else if (digits() == 0)
            fail("bad number");
        if (i_ < s_.size() && s_[i_] == '.' && (++i_, digits() == 0)) fail("bad fraction");
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) fail("bad exponent");
        }
        return strtod(s_.substr(start, i_ - start).c_str(), nullptr);
    }

    unsigned hex4() {
        if (i_ + 4 > s_.size()) fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) fail("bad \\u escape");
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v;
    }

    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // \uXXXX, with a surrogate pair for characters beyond the first plane.
    void unicode_escape(std::string &out) {
        unsigned cp = hex4();
        if (cp >= 0xdc00 && cp <= 0xdfff) fail("lone low surrogate");
        if (cp >= 0xd800 && cp <= 0xdbff) {
            if (!literal("\\u")) fail("lone high surrogate");
            unsigned low = hex4();
            if (low < 0xdc00 || low > 0xdfff) fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        put_utf8(out, cp);
    }

    void escape(std::string &out) {
        if (i_ >= s_.size()) fail("unterminated string");
        char c = s_[i_++];
        const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
        for (int k = 0; from[k]; ++k)
            if (c == from[k]) return void(out += to[k]);
        if (c != 'u') fail(std::string("bad escape \\") + c);
        unicode_escape(out);
    }

    // Length of the well-formed UTF-8 sequence at i_, or fails.
    size_t utf8_sequence() {
        auto byte = [this](size_t k) { return static_cast<unsigned char>(s_[k]); };
        unsigned char c = byte(i_);
        size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        if (n == 0 || i_ + n > s_.size()) fail("bad UTF-8");
        for (size_t k = 1; k < n; ++k)
            if ((byte(i_ + k) & 0xc0) != 0x80) fail("bad UTF-8");
        unsigned char c1 = byte(i_ + 1);
        if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
            (c == 0xf4 && c1 >= 0x90))
            fail("bad UTF-8");
        return n;
    }

    std::string string() {
        std::string out;
        ++i_;  // the opening quote
        for (;;) {
            if (i_ >= s_.size()) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return ++i_, out;
            if (c < 0x20) fail("control character in string");
            if (c == '\\') {
                ++i_;
                escape(out);
            } else {
                size_t n = c < 0x80 ? 1 : utf8_sequence();
                out.append(s_, i_, n);
                i_ += n;
            }
        }
    }

    const std::string &s_;
    size_t i_ = 0;
};

}  // namespace

const Value *Value::find(const std::string &key) const {
    const Value *found = nullptr;
    if (type != Type::kObject) return nullptr;
    for (size_t k = 0; k < keys.size(); ++k)
        if (keys[k] == key) found = &items[k];
    return found;
}

Value parse(const std::string &text) {
    Parser p(text);
    Value v = p.value(0);
    if (!p.at_end()) p.fail("text after the JSON value");
    return v;
}

std::vector<Value> parse_all(const std::string &text) {
    Parser p(text);
    std::vector<Value> out;
    do out.push_back(p.value(0));
    while (!p.at_end());
    return out;
}

}  // namespace vboard::json
