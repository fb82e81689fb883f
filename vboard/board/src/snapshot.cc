// Reads a kel-board-status --json capture with nlohmann-json and sets the
// board up from it. Unknown members are ignored, so that a newer
// capture with more fields still replays.
#include "snapshot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "json_texts.h"
#include "layout.h"

namespace vboard::snapshot {

namespace {

using Json = nlohmann::json;

const Json kNull;

// A value of the capture with the name it has there, for messages.
class Field {
  public:
    Field(const Json &v, std::string where) : v_(v), where_(std::move(where)) {}

    // A missing member, or a member of what is not an object, reads as null.
    Field operator[](const char *key) const {
        Json::const_iterator m = v_.find(key);
        return Field(m != v_.end() ? *m : kNull, where_.empty() ? key : where_ + "." + key);
    }
    bool null() const { return v_.is_null(); }
    // Whole in value, however written: 3, 3.0 and 0.3e1 alike.
    std::optional<long> integer() const {
        if (null()) return std::nullopt;
        if (!v_.is_number()) wrong("a whole number or null");
        double n = v_.get<double>();
        if (n != std::floor(n) || std::fabs(n) > 2147483647.0) wrong("a whole number or null");
        return static_cast<long>(n);
    }
    // A flag: 0 or 1 in a capture of schema 1, true or false from schema 2 on.
    std::optional<bool> flag(long schema) const {
        if (schema != 1) return boolean();
        std::optional<long> n = integer();
        return n ? std::optional<bool>(*n != 0) : std::nullopt;
    }
    std::optional<bool> boolean() const {
        if (null()) return std::nullopt;
        if (!v_.is_boolean()) wrong("true, false or null");
        return v_.get<bool>();
    }
    std::optional<std::string> text() const {
        if (null()) return std::nullopt;
        if (!v_.is_string()) wrong("a string or null");
        return v_.get<std::string>();
    }
    // The elements of an array that must have exactly n.
    std::vector<Field> elements(size_t n) const {
        if (!v_.is_array() || (n && v_.size() != n))
            wrong(n ? "an array of " + std::to_string(n) : "an array");
        std::vector<Field> out;
        for (size_t i = 0; i < v_.size(); ++i)
            out.emplace_back(v_[i], where_ + "[" + std::to_string(i) + "]");
        return out;
    }
    long number_in(const char *key, long lo, long hi) const {
        std::optional<long> n = (*this)[key].integer();
        if (!n || *n < lo || *n > hi)
            (*this)[key].wrong("from " + std::to_string(lo) + " to " + std::to_string(hi));
        return *n;
    }
    [[noreturn]] void wrong(const std::string &expected) const {
        throw std::invalid_argument(where_ + ": expected " + expected);
    }

  private:
    const Json &v_;
    std::string where_;
};

void apply_psus(Board &board, const Field &root, long schema) {
    std::string fallback = root["expected_psu_model"].text().value_or("FSE048-180G");
    std::vector<std::pair<long, int>> instances;  // hwmon number, PSU index
    for (const Field &f : root["psus"].elements(layout::kPsus)) {
        int i = static_cast<int>(f.number_in("psu", 1, layout::kPsus)) - 1;
        Psu p = Psu::absent();
        p.present = f["present"].boolean().value_or(false);
        p.powered = f["powered"].boolean().value_or(false);
        p.model = f["model"].text().value_or(fallback);
        if (!f["items"].null())
            for (size_t k = 0; k < layout::kPsuItems.size(); ++k)
                p.items[k] = f["items"][layout::kPsuItems[k]].flag(schema).value_or(false) ? 1 : 0;
        board.psu(i, p);
        if (std::optional<std::string> dir = f["hwmon"].text()) {
            size_t digits = dir->find_last_not_of("0123456789") + 1;
            instances.emplace_back(std::atol(dir->c_str() + digits), i);
        }
    }
    // In the order the kernel numbered them, so that the paths come out alike.
    std::sort(instances.begin(), instances.end());
    for (const auto &[number, index] : instances) board.psu_instance(index);
}

void apply_trays(Board &board, const Field &root, long schema) {
    for (const Field &f : root["trays"].elements(layout::kTrays)) {
        int m = static_cast<int>(f.number_in("tray", 1, layout::kTrays)) - 1;
        Tray t = Tray::good(static_cast<int>(f["type"].integer().value_or(0)));
        t.present = f["present"].boolean().value_or(true);
        std::vector<Field> fans = f["fans"].elements(2);
        for (int r = 0; r < 2; ++r) {
            t.rpm[r] = static_cast<int>(fans[r]["rpm"].integer().value_or(0));
            t.fault[r] = fans[r]["fault"].flag(schema).value_or(false) ? 1 : 0;
        }
        board.tray(m, t);
    }
}

void apply_ports(Board &board, const Field &root) {
    for (const Field &f : root["ports"].elements(layout::kPorts)) {
        int port = static_cast<int>(f.number_in("port", 1, layout::kPorts));
        // The capture holds no module memory: a power class 1 module stands in.
        if (f["present"].boolean().value_or(false)) board.qsfp(port, Qsfp::with_power_class(1));
    }
}

// The fault behind an error text as kel-board-status words it, if any.
std::optional<Fault> fault_for(const std::string &error) {
    for (const std::string prefix : {"not a number: \"", "out of range: \""})
        if (error.rfind(prefix, 0) == 0 && error.size() > prefix.size() && error.back() == '"')
            return Fault::raw(error.substr(prefix.size(), error.size() - prefix.size() - 1) +
                              "\n");
    if (error == strerror(ENOENT)) return Fault::missing();
    for (int e = 1; e < 134; ++e)
        if (error == strerror(e)) return Fault::read_error(e);
    return std::nullopt;
}

std::vector<std::string> apply_faults(Board &board, const Field &root) {
    std::vector<std::string> skipped;
    for (const Field &f : root["unreadable"].elements(0)) {
        std::optional<std::string> path = f["path"].text(), error = f["error"].text();
        if (!path || !error) f.wrong("a path and an error");
        if (std::optional<Fault> fault = fault_for(*error))
            board.fault(*path, *fault);
        else
            skipped.push_back("cannot replay " + *path + ": " + *error);
    }
    return skipped;
}

}  // namespace

std::vector<std::string> apply(Board &board, const std::string &text) {
    std::vector<Json> captures = json::parse_texts(text);
    Field root(captures.back(), "");
    // Schema 2 made the PSU items and fan faults booleans; a capture of schema
    // 1, with 0 and 1 there, still replays.
    std::optional<long> schema = root["schema"].integer();
    if (schema != 1 && schema != 2) root["schema"].wrong("1 or 2");
    if (root["board"].boolean() != true) throw std::invalid_argument("the capture shows no board");
    board.brd_type(static_cast<int>(root["board_type"].integer().value_or(0)));
    apply_psus(board, root, *schema);
    apply_trays(board, root, *schema);
    apply_ports(board, root);
    return apply_faults(board, root);
}

}  // namespace vboard::snapshot
