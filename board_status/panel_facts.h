// What the panel's values mean for the board, shared by the text, JSON and
// Prometheus renderings so that they judge alike.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "kel_board_paths.h"
#include "kel_board_types.h"
#include "kel_status/panel.h"

namespace kel_status {

// The fan airflow type that the board type expects.
inline std::optional<long> expected_airflow(const Value &brd) {
    if (!brd.ok() || brd.get() < INT32_MIN || brd.get() > INT32_MAX) return std::nullopt;
    int type = kel_board_fan_type(static_cast<int32_t>(brd.get()));
    return type < 0 ? std::nullopt : std::optional<long>(type);
}

// The PSU model that the board type expects, or nullptr for an unknown type.
inline const char *expected_psu_model(const Value &brd) {
    if (!brd.ok() || brd.get() < 0 || brd.get() >= static_cast<long>(kPsuModels.size()))
        return nullptr;
    return kPsuModels[static_cast<size_t>(brd.get())];
}

// The type code of a PSU model, -1 for a model we do not know.
inline long psu_model_type(const std::string &model) {
    for (size_t i = 0; i < kPsuModels.size(); i++)
        if (model == kPsuModels[i]) return static_cast<long>(i);
    return -1;
}

// Whether the PSU's model suits the board; unset when either is not known.
inline std::optional<bool> psu_model_ok(const Panel &p, const Psu &psu) {
    if (!psu.hwmon_read || !psu.model.ok() || !p.brd_type.ok()) return std::nullopt;
    return psu_model_type(psu.model.text) == p.brd_type.get();
}

// Whether the tray's airflow type is the one the board expects.
inline std::optional<bool> tray_type_ok(const Panel &p, const Tray &t) {
    std::optional<long> airflow = expected_airflow(p.brd_type);
    if (!airflow || !t.type.ok()) return std::nullopt;
    return t.type.get() == *airflow;
}

// Bit k of a port group's attribute equals `value`; unset when unreadable.
inline std::optional<bool> port_bit_is(const Value &word, int k, bool value) {
    if (!word.ok()) return std::nullopt;
    return (((word.get() >> k) & 1) != 0) == value;
}

// The number of fan f (0 or 1) of a tray, 1..12 as the board counts them.
inline int fan_number(const Tray &t, int f) {
    return (t.number - 1) * KEL_FANS_PER_TRAY + f + 1;
}

}  // namespace kel_status
