// What a PSU's standard hwmon reading stands for, shared by the text, JSON and
// Prometheus renderings. The driver's label decides: vin, iin, pin are the
// input; vout1, iout1, pout1 the output. Without labels in1, curr1, power1 are
// the input and in2, curr2, power2 the output, as the PMBus core numbers them
// on a PSU with one output. Every tempN is a temperature, fan1 the PSU's fan.
// Any other reading (vout2, vcap, a third voltage without a label) is shown
// in the text and the JSON but has no metric.
#pragma once

#include <string>

#include "kel_status/panel.h"

namespace kel_status {

enum class Quantity { kVoltage, kCurrent, kPower, kTemperature, kFan };

struct Meaning {
    Quantity quantity = Quantity::kVoltage;
    const char *role = nullptr;    // "input", "output"; nullptr for the others
    const char *metric = nullptr;  // nullptr: not exported
    const char *help = nullptr;
    const char *unit = "";  // V, A, W, C, rpm
    int decimals = 0;       // the hwmon unit is 10^-decimals of the base unit
};

// Its meaning; false for a sensor name that is not a standard reading.
bool reading_meaning(const Reading &r, Meaning &out);

// raw / 10^decimals exactly, in the shortest decimal form: 800, 3 -> "0.8";
// 184000000, 6 -> "184"; -1500, 3 -> "-1.5".
std::string base_units(long raw, int decimals);

}  // namespace kel_status
