// What both monitors of kel_irq_sysd learn of the board: its type, one fact
// under the two names the monitors know it by. Each monitor's set-up reads it
// from the CPLD itself (the same attribute, so the same value) and stores it
// here; 0 until then.
#pragma once

#include <stdint.h>

#include <atomic>

inline std::atomic<int32_t> kel_board_type{0};
inline constexpr std::atomic<int32_t> &kel_psu_board_type = kel_board_type;
