// kel_irq_sysd's counts of the board's events, read from the file it replaces
// whole whenever a count changes (kel-irq-sysd-events.schema.json, schema 1).
// What the tool uses of it must be there and of its type; anything else makes
// the whole file malformed, named so, and nothing of it is shown.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kel_status/panel.h"
#include "read_util.h"

namespace kel_status {

namespace {

using Json = nlohmann::ordered_json;  // the events in the file's order

constexpr size_t kEventsMax = 64 * 1024;

bool count_of(const Json &j, const std::string &name, EventCount &out) {
    if (!j.is_object() || !j.contains("count") || !j["count"].is_number_unsigned()) return false;
    out.name = name;
    out.count = j["count"].get<long>();
    const Json &last = j.value("last_seconds", Json());
    if (last.is_number_integer())
        out.last = last.get<long>();
    else if (!last.is_null())
        return false;
    return true;
}

// "psus" or "fan_trays": [{"psu": 1, "events": {"plugged": {...}, ...}}, ...].
bool groups_of(const Json &j, const char *key, const char *number, std::vector<EventGroup> &out) {
    if (!j.contains(key) || !j[key].is_array()) return false;
    for (const Json &g : j[key]) {
        if (!g.is_object() || !g.contains(number) || !g[number].is_number_integer() ||
            !g.contains("events") || !g["events"].is_object())
            return false;
        EventGroup group;
        group.number = g[number].get<int>();
        for (const auto &[name, c] : g["events"].items()) {
            EventCount ec;
            if (!count_of(c, name, ec)) return false;
            group.events.push_back(ec);
        }
        out.push_back(std::move(group));
    }
    return true;
}

// What is wrong with the document, "" when it is of the form.
std::string parse(const Json &j, Events &e) {
    if (!j.is_object()) return "not a JSON object";
    if (j.value("schema", Json()) != 1) return "schema is not 1";
    for (const char *key : {"pid", "start_seconds"})
        if (!j.contains(key) || !j[key].is_number_integer()) return std::string("no ") + key;
    e.pid = j["pid"].get<long>();
    e.start = j["start_seconds"].get<long>();
    if (!j.contains("interrupts") || !j["interrupts"].is_array()) return "no interrupts";
    for (const Json &i : j["interrupts"]) {
        EventCount c;
        if (!i.is_object() || !i.contains("source") || !i["source"].is_string() ||
            !count_of(i, i["source"].get<std::string>(), c))
            return "an interrupt without its source or count";
        e.interrupts.push_back(c);
    }
    if (!groups_of(j, "psus", "psu", e.psus)) return "psus not as documented";
    if (!groups_of(j, "fan_trays", "tray", e.trays)) return "fan_trays not as documented";
    return "";
}

}  // namespace

Events read_events(bool running) {
    Events e;
    e.file = read_text(kEventsFile, kEventsMax + 1);
    if (e.file.reason == Reason::kMissing && !running) {
        e.file = Value{};  // nothing published: the daemon is not there, which is said
        return e;
    }
    if (!e.file.ok()) return e;
    std::string text = std::move(e.file.text);
    e.file.text.clear();
    if (text.size() > kEventsMax) {
        fail_malformed(e.file, "larger than 64 KiB");
        return e;
    }
    Json j = Json::parse(text, nullptr, false);
    std::string wrong = j.is_discarded() ? "not JSON" : parse(j, e);
    if (!wrong.empty()) {
        fail_malformed(e.file, wrong);
        Events bad;
        bad.file = e.file;
        return bad;
    }
    e.read = true;
    return e;
}

}  // namespace kel_status
