// JSON values as plain structs, for tests that check what a tool printed.
// Read with nlohmann-json (RFC 8259, nothing more); the board's own code
// (snapshots) works on nlohmann::json itself.
#pragma once

#include <string>
#include <vector>

namespace vboard::json {

struct Value {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    double number = 0;
    std::string string;             // UTF-8, escapes decoded
    std::vector<Value> items;       // array elements, or object member values
    std::vector<std::string> keys;  // object member names, sorted, beside items

    bool is(Type t) const { return type == t; }
    // The member's value, or nullptr when the object has no such member (or
    // this is not an object). With duplicate names the last one counts.
    const Value *find(const std::string &key) const;
};

// Parses exactly one JSON text (whitespace around it allowed). Throws
// std::invalid_argument("line L column C: what") on anything else.
Value parse(const std::string &text);

// Parses a sequence of JSON texts separated by whitespace, such as one object
// a line; at least one.
std::vector<Value> parse_all(const std::string &text);

}  // namespace vboard::json
