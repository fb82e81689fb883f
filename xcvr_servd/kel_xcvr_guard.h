// The guard against a module that keeps interrupting with nothing to do. A done
// port whose set-up is still in force is let through again after each message;
// a module whose interrupt cannot be cleared would then go round without end,
// its GPE firing as soon as it is enabled. Main thread only.
#pragma once

#include <stdint.h>

// Idle rounds a port may have within one second before it is left masked: far
// above what a healthy module's one-off flags cause, far below the thousand
// rounds a second of a stuck one.
inline constexpr int KEL_XCVR_IDLE_ROUNDS_MAX = 20;

// Counts one idle round of the port of row `row`; true when it has had more than
// KEL_XCVR_IDLE_ROUNDS_MAX of them within the last second.
bool kel_xcvr_idle_round(int row);
// Forgets the rounds of the ports in bmap: reset, set up anew, or left masked.
void kel_xcvr_idle_forget(uint32_t bmap);
