// The board's JSON reader: what RFC 8259 allows, and a message with the place
// for what it does not.
#include "vboard/json.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vboard {
namespace {

using json::Value;

// A value written back compactly; strings with their bytes as they are.
std::string compact(const Value &v) {
    switch (v.type) {
        case Value::Type::kNull:
            return "null";
        case Value::Type::kBool:
            return v.boolean ? "true" : "false";
        case Value::Type::kNumber: {
            char buf[32];
            snprintf(buf, sizeof buf, "%g", v.number);
            return buf;
        }
        case Value::Type::kString:
            return "'" + v.string + "'";
        case Value::Type::kArray:
        case Value::Type::kObject:
            break;
    }
    bool obj = v.is(Value::Type::kObject);
    std::string out = obj ? "{" : "[";
    for (size_t i = 0; i < v.items.size(); ++i)
        out += (i ? "," : "") + (obj ? v.keys[i] + ":" : "") + compact(v.items[i]);
    return out + (obj ? "}" : "]");
}

TEST(Json, ReadsWhatTheGrammarAllows) {
    struct {
        std::string text, value;
    } cases[] = {
        {" {\"a\" : [1, -2.5e1, 0.125, 1E+2, true, false, null], \"b\": {}}\n",
         "{a:[1,-25,0.125,100,true,false,null],b:{}}"},
        {"[]", "[]"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "'\"\\/\b\f\n\r\t'"},
        {"\"\\u0041\\u00e9\\u20ac\\ud83d\\ude00\"", "'A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'"},
        {"\"caf\xc3\xa9 \xe2\x82\xac\"", "'caf\xc3\xa9 \xe2\x82\xac'"},
        {"-0", "-0"},
    };
    for (const auto &c : cases) {
        try {
            EXPECT_EQ(compact(json::parse(c.text)), c.value) << c.text;
        } catch (const std::invalid_argument &e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

TEST(Json, RefusesWhatItDoesNotAllowAndSaysWhere) {
    struct {
        std::string text, error;
    } cases[] = {
        {"", "line 1 column 1: unexpected end of text"},
        {"{\"a\":1,}", "line 1 column 8: expected a member name"},
        {"[1,]", "line 1 column 4: unexpected character ']'"},
        {"{\"a\" 1}", "line 1 column 6: expected ':'"},
        {"[1 2]", "line 1 column 4: expected ','"},
        {"01", "line 1 column 2: text after the JSON value"},
        {"{}\n{}", "line 2 column 1: text after the JSON value"},
        {"NaN", "line 1 column 1: unexpected character 'N'"},
        {"'a'", "line 1 column 1: unexpected character '''"},
        {"-", "line 1 column 2: bad number"},
        {"1.", "line 1 column 3: bad fraction"},
        {"1e+", "line 1 column 4: bad exponent"},
        {"\"abc", "line 1 column 5: unterminated string"},
        {"\"a\tb\"", "line 1 column 3: control character in string"},
        {"\"\\x41\"", "line 1 column 4: bad escape \\x"},
        {"\"\\u12g4\"", "line 1 column 7: bad \\u escape"},
        {"\"\\ud800\"", "line 1 column 8: lone high surrogate"},
        {"\"\\udc00\"", "line 1 column 8: lone low surrogate"},
        {"\"\\ud800\\u0041\"", "line 1 column 14: bad surrogate pair"},
        {"\"\xff\"", "line 1 column 2: bad UTF-8"},
        {"\"\xc0\xaf\"", "line 1 column 2: bad UTF-8"},
        {"\"\xed\xa0\x80\"", "line 1 column 2: bad UTF-8"},
        {std::string(66, '[') + std::string(66, ']'), "line 1 column 66: nested too deeply"},
    };
    for (const auto &c : cases) {
        try {
            Value v = json::parse(c.text);
            ADD_FAILURE() << c.text << " read as " << compact(v);
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

// One object a line, as a --watch capture is; the last duplicate member counts.
TEST(Json, ReadsASequenceOfTexts) {
    std::vector<Value> all = json::parse_all("{\"n\":1}\n{\"n\":2,\"n\":3}\n");
    ASSERT_EQ(all.size(), 2u);
    ASSERT_NE(all[1].find("n"), nullptr);
    EXPECT_EQ(all[1].find("n")->number, 3);
    EXPECT_EQ(all[0].find("m"), nullptr);
    EXPECT_EQ(Value().find("n"), nullptr);
    EXPECT_THROW(json::parse_all(" \n"), std::invalid_argument);
}

}  // namespace
}  // namespace vboard
