// kel_xcvr_servd's transceivers.json (kel-xcvr-servd-transceivers.schema.json,
// schema 1), read once and never written: the tool never talks to the modules.
// What the tool uses of it must be there and of its type; anything else makes
// the whole file malformed, named so, and nothing of it is shown.
#include <math.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kel_status/panel.h"
#include "read_util.h"
#include "xcvr_facts.h"

namespace kel_status {

namespace {

using Json = nlohmann::json;

constexpr size_t kFileMax = 256 * 1024;  // 32 ports of a few hundred bytes each

// Thrown for a member that is not of its documented form; the text says which.
struct Wrong {
    // Shown after "malformed: ", so it is a phrase and not a sentence: a missing pid reads
    // "malformed: no pid".
    std::string what;
};

const Json &member(const Json &j, const char *key) {
    // nlohmann's const operator[] must not be given an absent key, so contains() comes first. The
    // reference returned points into j and is valid only as long as j is.
    if (!j.is_object() || !j.contains(key)) throw Wrong{std::string("no ") + key};
    return j[key];
}

double number(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_number()) throw Wrong{std::string(key) + " is not a number"};
    return v.get<double>();
}

std::optional<double> number_or_null(const Json &j, const char *key) {
    const Json &v = member(j, key);
    // Null means unset, but the key itself must be there: an absent one has already made member()
    // throw.
    if (v.is_null()) return std::nullopt;
    return number(j, key);
}

long integer(const Json &j, const char *key) {
    const Json &v = member(j, key);
    // True for signed and unsigned values alike, but not for 5.0, which the parser holds as
    // floating point.
    if (!v.is_number_integer()) throw Wrong{std::string(key) + " is not an integer"};
    return v.get<long>();
}

bool boolean(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_boolean()) throw Wrong{std::string(key) + " is not true or false"};
    return v.get<bool>();
}

std::string text(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_string()) throw Wrong{std::string(key) + " is not a string"};
    return v.get<std::string>();
}

// A module's text field as its bytes.
std::string module_text(const Json &j, const char *key) {
    return unescape_module_text(text(j, key));
}

XcvrInventory inventory_of(const Json &j) {
    XcvrInventory inv;
    inv.read_at = number(j, "read_at");
    inv.identifier = static_cast<int>(integer(j, "identifier"));
    inv.flat_memory = boolean(j, "flat_memory");
    inv.monitors = boolean(j, "monitors");
    inv.vendor = module_text(j, "vendor");
    // Kept as the file writes it, while the other text fields here have their escapes undone.
    inv.vendor_oui = text(j, "vendor_oui");
    inv.part_number = module_text(j, "part_number");
    inv.revision = module_text(j, "revision");
    inv.serial = module_text(j, "serial");
    inv.date_code = module_text(j, "date_code");
    inv.wavelength_nm = number_or_null(j, "wavelength_nm");
    inv.cc_base_ok = boolean(j, "cc_base_ok");
    inv.cc_ext_ok = boolean(j, "cc_ext_ok");
    return inv;
}

XcvrLevels levels_of(const Json &j, const char *key) {
    const Json &l = member(j, key);
    XcvrLevels out;
    // Uses the same names as the renderings, so a renamed level changes what is accepted here as
    // well as what is shown.
    for (int i = 0; i < kXcvrLevels; i++) out[i] = number_or_null(l, kXcvrLevelNames[i]);
    return out;
}

XcvrThresholds thresholds_of(const Json &j) {
    XcvrThresholds t;
    t.read_at = number(j, "read_at");
    t.temperature = levels_of(j, "temperature_celsius");
    t.supply = levels_of(j, "supply_voltage_volts");
    t.rx_power = levels_of(j, "rx_power_watts");
    t.tx_bias = levels_of(j, "tx_bias_amperes");
    t.tx_power = levels_of(j, "tx_power_watts");
    return t;
}

std::array<double, kXcvrLanes> lanes_of(const Json &j, const char *key) {
    const Json &a = member(j, key);
    // The exact size makes each a[l] below a valid index.
    if (!a.is_array() || a.size() != kXcvrLanes) throw Wrong{std::string(key) + " is not 4 lanes"};
    std::array<double, kXcvrLanes> out{};
    for (int l = 0; l < kXcvrLanes; l++) {
        // 0 is accepted, as a dark lane has it; one bad lane rejects the whole file.
        if (!a[l].is_number() || !(a[l].get<double>() >= 0))
            throw Wrong{std::string(key) + " holds a lane that is not a number of at least 0"};
        out[l] = a[l].get<double>();
    }
    return out;
}

XcvrMonitors monitors_of(const Json &j) {
    XcvrMonitors m;
    m.read_at = number(j, "read_at");
    m.temperature = number_or_null(j, "temperature_celsius");
    m.supply = number(j, "supply_voltage_volts");
    m.rx_power = lanes_of(j, "rx_power_watts");
    m.tx_bias = lanes_of(j, "tx_bias_amperes");
    m.tx_power = lanes_of(j, "tx_power_watts");
    return m;
}

// A flag name: lower-case letters, digits and '_', as the daemon names them.
std::string flag_name(const Json &j) {
    if (!j.is_string()) throw Wrong{"a flag that is not a string"};
    std::string s = j.get<std::string>();
    // From 1 to 40 characters. module_json() uses the name as a key just as it is.
    bool ok = !s.empty() && s.size() <= 40;
    for (char c : s) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) throw Wrong{"a flag name not of [a-z0-9_]"};
    return s;
}

XcvrPort port_of(const Json &j) {
    XcvrPort p;
    p.port = static_cast<int>(integer(j, "port"));
    p.state = text(j, "state");
    // state_words() serves as the list of accepted states, so the renderings can count on one of
    // them.
    if (!state_words(p.state)) throw Wrong{"a port state that is not documented"};
    // member() runs first because it throws when the key is absent; only after that may j[...] be
    // used. A null leaves the optional unset.
    if (!member(j, "inventory").is_null()) p.inventory = inventory_of(j["inventory"]);
    if (!member(j, "thresholds").is_null()) p.thresholds = thresholds_of(j["thresholds"]);
    if (!member(j, "monitors").is_null()) p.monitors = monitors_of(j["monitors"]);
    const Json &raised = member(j, "flags_raised");
    if (!raised.is_array()) throw Wrong{"flags_raised is not a list"};
    for (const Json &f : raised) p.flags_raised.push_back(flag_name(f));
    const Json &counts = member(j, "flag_counts");
    if (!counts.is_object()) throw Wrong{"flag_counts is not an object"};
    // The key is wrapped as a Json string so that flag_name() checks it like the names in
    // flags_raised. The parser stores a whole number of at least 0 as unsigned, so -1 and 2.5 are
    // both refused.
    for (const auto &[name, n] : counts.items()) {
        if (!n.is_number_unsigned()) throw Wrong{"a flag count that is not a whole number"};
        p.flag_counts.push_back({flag_name(Json(name)), n.get<long>()});
    }
    p.stale = boolean(j, "stale");
    p.read_errors = integer(j, "read_errors");
    const Json &e = member(j, "last_error");
    if (!e.is_null())
        p.last_error = XcvrError{number(e, "at"), text(e, "what"),
                                 static_cast<int>(integer(e, "byte")), text(e, "error")};
    return p;
}

void parse(const Json &j, Transceivers &t) {
    if (!j.is_object()) throw Wrong{"not a JSON object"};
    // value() gives null for a missing schema, which differs from 1 too, so both cases get the
    // same message.
    if (j.value("schema", Json()) != 1) throw Wrong{"schema is not 1"};
    t.pid = integer(j, "pid");
    t.started_at = number(j, "started_at");
    t.written_at = number(j, "written_at");
    t.interval = integer(j, "interval_seconds");
    // judge() measures the file's age in intervals; at 0 a file with a set_up port would be old at
    // once.
    if (t.interval < 1) throw Wrong{"interval_seconds is below 1"};
    const Json &ports = member(j, "ports");
    if (!ports.is_array() || ports.size() != 32) throw Wrong{"ports is not a list of 32"};
    for (const Json &p : ports) t.ports.push_back(port_of(p));
    // With 32 entries, and entry i holding port i + 1, no port can be missing or appear twice.
    for (size_t i = 0; i < t.ports.size(); i++)
        if (t.ports[i].port != static_cast<int>(i) + 1) throw Wrong{"ports not in order 1..32"};
}

// Why the data is not current, "" when it is.
std::string judge(const Daemon &xcvr, const Transceivers &t) {
    // Tested first, as the pid and the age say nothing useful once the daemon is down. Anything
    // but true counts as not running.
    if (xcvr.up != true) return "kel_xcvr_servd not running";
    // A different pid means that the running daemon has not yet replaced the file. When the pid is
    // not known, this test is passed over.
    if (xcvr.pid && *xcvr.pid != t.pid)
        return "left by an earlier kel_xcvr_servd (pid " + std::to_string(t.pid) + ")";
    bool reading = false;
    for (const XcvrPort &p : t.ports) reading = reading || p.state == "set_up";
    double age = t.now - t.written_at;
    // With an interval of 10 s the file is current up to an age of 30 s. If no port is set_up, the
    // age is not judged; a clock behind written_at gives a negative age, which passes.
    if (reading && age > 3.0 * static_cast<double>(t.interval))
        return "kel_xcvr_servd replaces it every " + std::to_string(t.interval) + " s";
    return "";
}

}  // namespace

Transceivers read_transceivers(const Daemon &xcvr, double now) {
    Transceivers t;
    t.now = now;
    // Asks for one byte more than is allowed, so that a file over the limit is seen as too large
    // below and not silently cut to fit.
    t.file = read_text(kXcvrFile, kFileMax + 1);
    bool running = xcvr.up == true;
    if (!t.file.ok()) {
        t.why = running ? "no file " + std::string(kXcvrFile) : "kel_xcvr_servd not running";
        // Nothing published while the daemon is not there is said, not an error.
        if (t.file.reason == Reason::kMissing && !running) t.file = Value{};
        return t;
    }
    // Moves the raw text out so that the result carries only parsed data. The clear() is needed
    // because a moved-from string has unspecified content.
    std::string body = std::move(t.file.text);
    t.file.text.clear();
    try {
        if (body.size() > kFileMax) throw Wrong{"larger than 256 KiB"};
        // The false turns the parser's exceptions off: bad JSON comes back as a discarded value
        // and is reported through Wrong like the other cases.
        Json j = Json::parse(body, nullptr, false);
        if (j.is_discarded()) throw Wrong{"not JSON"};
        parse(j, t);
    } catch (const Wrong &w) {
        // parse() fills t as it goes and may throw with some ports already added, so the result is
        // built afresh with only the time, the file's state and the reason.
        Transceivers bad;
        bad.now = now;
        bad.file = t.file;
        fail_malformed(bad.file, w.what);
        bad.why = "its file is malformed";
        return bad;
    }
    // Reached only when the whole file has passed; whether it is current then depends on judge()
    // finding no reason against it.
    t.read = true;
    t.why = judge(xcvr, t);
    t.current = t.why.empty();
    return t;
}

}  // namespace kel_status
