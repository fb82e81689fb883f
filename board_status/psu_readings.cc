// A PSU's standard hwmon readings: found by name in its driver instance, read
// like every other attribute, and given their meaning by psu_readings.h.
#include "psu_readings.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "read_util.h"

namespace kel_status {

namespace {

// decimals is the power of ten between the raw hwmon integer and the unit shown: voltages,
// currents and temperatures come in thousandths, power in millionths and fan speed in whole rpm. A
// label_letter of 0 marks a kind that has no input or output role.
struct Kind {
    const char *prefix;
    Quantity quantity;
    const char *unit;
    int decimals;
    char label_letter;  // vin, iin, pin: the letter the PMBus core's labels begin with
};

// The order matters beyond lookup: parse_sensor returns the index, and read_readings sorts by it,
// so voltages come first and fans last.
constexpr std::array<Kind, 5> kKinds = {{{"in", Quantity::kVoltage, "V", 3, 'v'},
                                         {"curr", Quantity::kCurrent, "A", 3, 'i'},
                                         {"power", Quantity::kPower, "W", 6, 'p'},
                                         {"temp", Quantity::kTemperature, "C", 3, 0},
                                         {"fan", Quantity::kFan, "rpm", 0, 0}}};

// The kind and number of a sensor name ("curr2": 1, 2); false for another name.
bool parse_sensor(std::string_view sensor, size_t &kind, long &number) {
    for (size_t k = 0; k < kKinds.size(); k++) {
        std::string_view prefix = kKinds[k].prefix;
        if (sensor.substr(0, prefix.size()) != prefix) continue;
        std::string_view digits = sensor.substr(prefix.size());
        // One to three digits without a leading zero, so "in0" is refused and strtol cannot
        // overflow. The limit also rejects names that merely begin with a prefix, such as
        // "intrusion0". kind and number are written only on a match.
        if (digits.empty() || digits.size() > 3 || digits[0] == '0') continue;
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        kind = k;
        number = strtol(std::string(digits).c_str(), nullptr, 10);
        return true;
    }
    return false;
}

// "input", "output" or nullptr, from the label, or without one from the number.
const char *role_of(const Reading &r, const Kind &kind, long number) {
    // An empty path means the sensor has no label file, and only then does the number decide. A
    // label that exists but cannot be read gives no role instead of a guess.
    if (r.label.path.empty()) return number == 1 ? "input" : number == 2 ? "output" : nullptr;
    if (!r.label.ok()) return nullptr;
    const std::string &l = r.label.text;
    // For a voltage, "vout1" starts with the right letter and leaves "out1", so it is an output.
    // "vcap" passes the letter test but matches neither name and has no role.
    if (l.size() < 2 || l[0] != kind.label_letter) return nullptr;
    if (l.substr(1) == "in") return "input";
    if (l.substr(1) == "out1") return "output";
    return nullptr;
}

struct Metric {
    Quantity quantity;
    const char *role;
    const char *name, *help;
};

constexpr std::array<Metric, 8> kMetrics = {{
    {Quantity::kVoltage, "input", "kel_psu_input_voltage_volts", "PSU input voltage (vin)."},
    {Quantity::kVoltage, "output", "kel_psu_output_voltage_volts", "PSU output voltage (vout1)."},
    {Quantity::kCurrent, "input", "kel_psu_input_current_amperes", "PSU input current (iin)."},
    {Quantity::kCurrent, "output", "kel_psu_output_current_amperes", "PSU output current (iout1)."},
    {Quantity::kPower, "input", "kel_psu_input_power_watts", "PSU input power (pin)."},
    {Quantity::kPower, "output", "kel_psu_output_power_watts", "PSU output power (pout1)."},
    {Quantity::kTemperature, nullptr, "kel_psu_temperature_celsius",
     "PSU temperature by sensor (tempN), degrees Celsius."},
    {Quantity::kFan, nullptr, "kel_psu_fan_rpm", "PSU fan speed (fan1) in revolutions per minute."},
}};

}  // namespace

// False means the name is not a known sensor, and out is then untouched. True with a null metric
// means the reading can be shown but has no metric of its own, as with fan2 or a voltage without a
// role.
bool reading_meaning(const Reading &r, Meaning &out) {
    size_t k = 0;
    long number = 0;
    if (!parse_sensor(r.sensor, k, number)) return false;
    const Kind &kind = kKinds[k];
    out = Meaning{};
    out.quantity = kind.quantity;
    out.unit = kind.unit;
    out.decimals = kind.decimals;
    bool measured =
        kind.quantity == Quantity::kTemperature || (kind.quantity == Quantity::kFan && number == 1);
    if (kind.quantity != Quantity::kTemperature && kind.quantity != Quantity::kFan)
        out.role = role_of(r, kind, number);
    // This return also protects the strcmp below: a voltage, current or power reading gets past it
    // only with a role, and temperature and fan entries have a null role that is tested first.
    if (!measured && !out.role) return true;
    for (const Metric &m : kMetrics)
        if (m.quantity == out.quantity && (m.role == nullptr || strcmp(m.role, out.role) == 0)) {
            out.metric = m.name;
            out.help = m.help;
        }
    return true;
}

std::string base_units(long raw, int decimals) {
    // Negating the smallest long would overflow, so 1 is added before the sign change and put back
    // as unsigned.
    std::string digits =
        std::to_string(raw < 0 ? -(raw + 1) + 1UL : static_cast<unsigned long>(raw));
    size_t d = static_cast<size_t>(decimals);
    // Zeros are added until one digit stands before the point: 800 with 3 decimals becomes "0800",
    // then "0" and "800", and prints as "0.8". Likewise 5 gives "0.005" and -1500 gives "-1.5".
    if (digits.size() <= d) digits.insert(0, d - digits.size() + 1, '0');
    std::string whole = digits.substr(0, digits.size() - d),
                frac = digits.substr(digits.size() - d);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return (raw < 0 ? "-" : "") + whole + (frac.empty() ? "" : "." + frac);
}

std::vector<Reading> read_readings(const std::string &dir) {
    // The number is part of the sort key as an integer, so in10 follows in2, which sorting by name
    // would reverse.
    std::vector<std::pair<std::pair<size_t, long>, std::string>> found;
    DIR *d = opendir(dir.c_str());
    // If the directory cannot be opened, for instance because the driver has gone since it was
    // found, the PSU simply has no readings.
    if (!d) return {};
    while (struct dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        const std::string_view suffix = "_input";
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
            continue;
        // The name is copied because a later readdir call may reuse the storage that the view
        // points into.
        std::string sensor(name.substr(0, name.size() - suffix.size()));
        size_t k = 0;
        long number = 0;
        if (parse_sensor(sensor, k, number)) found.push_back({{k, number}, sensor});
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<Reading> out;
    for (const auto &[order, sensor] : found) {
        Reading r;
        r.sensor = sensor;
        r.value = read_dec(dir + "/" + sensor + "_input");
        r.label = read_text(dir + "/" + sensor + "_label");
        // Resetting the label clears its path, which tells role_of to go by the number and keeps
        // unreadable() from listing a label the driver does not offer. Other read failures are
        // kept.
        if (r.label.reason == Reason::kMissing) r.label = Value{};
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace kel_status
