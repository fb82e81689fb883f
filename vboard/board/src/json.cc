// The board's JSON reading, over nlohmann-json: sequences of texts with the
// place of an error in the whole text, and the Value view of json.h.
#include "vboard/json.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "json_texts.h"

namespace vboard::json {

namespace {

using Json = nlohmann::json;

// "line L column C" of text[offset], both from 1; offset may be text.size().
std::string place(const std::string &text, size_t offset) {
    size_t line_start = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    size_t line = 1;
    for (size_t k = 0; k < line_start; ++k) line += text[k] == '\n';
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// nlohmann's words for what went wrong, without its prefix, its own place
// (counted from where that text began) and its echo of the bytes last read,
// which may be long or not UTF-8: "[json.exception.parse_error.101] parse
// error at line 1, column 8: syntax error ...; last read: '...'".
std::string what_went_wrong(const Json::exception &e, bool with_place) {
    std::string what = e.what();
    size_t from = what.find("] ");
    from = from == std::string::npos ? 0 : from + 2;
    size_t colon = with_place ? what.find(": ", from) : std::string::npos;
    if (colon != std::string::npos) from = colon + 2;
    size_t to = what.find("; last read: ", from);
    return what.substr(from, to == std::string::npos ? to : to - from);
}

[[noreturn]] void fail(const std::string &text, size_t offset, const Json::exception &e,
                       bool with_place) {
    throw std::invalid_argument(place(text, offset) + ": " + what_went_wrong(e, with_place));
}

Value view(const Json &j) {
    Value v;
    if (j.is_boolean()) {
        v.type = Value::Type::kBool;
        v.boolean = j.get<bool>();
    } else if (j.is_number()) {
        v.type = Value::Type::kNumber;
        v.number = j.get<double>();
    } else if (j.is_string()) {
        v.type = Value::Type::kString;
        v.string = j.get<std::string>();
    } else if (j.is_array() || j.is_object()) {
        v.type = j.is_array() ? Value::Type::kArray : Value::Type::kObject;
        for (const auto &[key, item] : j.items()) {
            if (j.is_object()) v.keys.push_back(key);
            v.items.push_back(view(item));
        }
    }
    return v;
}

// The text that starts at the stream's place. nlohmann leaves the stream just
// past it: after an object's closing brace, or a bare number's next character.
Json read_one(std::istream &in, const std::string &text) {
    size_t start = static_cast<size_t>(in.tellg());
    Json v;
    try {
        in >> v;
    } catch (const Json::parse_error &e) {
        fail(text, start + std::max<size_t>(e.byte, 1) - 1, e, true);
    } catch (const Json::exception &e) {  // a number beyond a double's range
        std::streamoff at = in.tellg();
        fail(text, at < 0 ? text.size() : static_cast<size_t>(at) - 1, e, false);
    }
    return v;
}

// Whether anything but whitespace is left.
bool more(std::istream &in) {
    return !(in >> std::ws).eof();
}

}  // namespace

std::vector<Json> parse_texts(const std::string &text) {
    std::istringstream in(text);
    std::vector<Json> out;
    do out.push_back(read_one(in, text));
    while (more(in));
    return out;
}

const Value *Value::find(const std::string &key) const {
    if (type != Type::kObject) return nullptr;
    for (size_t k = 0; k < keys.size(); ++k)
        if (keys[k] == key) return &items[k];
    return nullptr;
}

Value parse(const std::string &text) {
    std::istringstream in(text);
    Value v = view(read_one(in, text));
    if (more(in))
        throw std::invalid_argument(place(text, static_cast<size_t>(in.tellg())) +
                                    ": text after the JSON value");
    return v;
}

std::vector<Value> parse_all(const std::string &text) {
    std::vector<Value> out;
    for (const Json &j : parse_texts(text)) out.push_back(view(j));
    return out;
}

}  // namespace vboard::json
