// What the transceiver data means, shared by the text, JSON and Prometheus
// renderings so that they judge alike.
#pragma once

#include <optional>
#include <string>

#include "kel_status/panel.h"

namespace kel_status {

// Where kel_xcvr_servd publishes what it reads of the modules.
inline constexpr char kXcvrFile[] = "/run/kel_xcvr_servd/transceivers.json";

// The module's bytes from the daemon's text: "\\" is a backslash, "\xHH" the
// byte HH; anything else is itself.
std::string unescape_module_text(const std::string &s);

// The panel's words for a port state ("not ready", "set-up failed"), nullptr
// for a state that is not documented.
const char *state_words(const std::string &state);

// The SFF-8024 identifier's name ("QSFP28"), or "0x1e" for another.
std::string identifier_name(int identifier);

// Power in dBm, 10 log10(P / 1 mW); unset for a dark lane (0 W).
std::optional<double> dbm(double watts);

// A per-lane flag ("rx2_power_low_warning", "tx4_los") as its flag for every
// lane ("rx_power_low_warning", "tx_los") and its lane (2, 4); 0 for a
// module-wide flag, which keeps its name.
std::pair<std::string, int> flag_and_lane(const std::string &name);

// When the port's periodic data was last read: its monitors' time; unset for
// a module without monitors, whose inventory is read once per set-up.
std::optional<double> data_time(const XcvrPort &p);

}  // namespace kel_status
