// The guard against a module that keeps interrupting with nothing to do, and
// the second chances of the ports it left masked. A done port whose set-up is
// still in force is let through again after each message; a module whose
// interrupt cannot be cleared would then go round without end, its GPE firing
// as soon as it is enabled.
#pragma once

#include <stdint.h>

#include "kel_xcvr_polld.h"

// Idle rounds a port may have within one second before it is left masked: far
// above what a healthy module's one-off flags cause, far below the thousand
// rounds a second of a stuck one.
inline constexpr int KEL_XCVR_IDLE_ROUNDS_MAX = 20;

// A port left masked is let through again after a wait: 60 s first, doubled at
// each relapse up to 64 minutes, back to 60 s once it has stayed quiet for
// KEL_XCVR_RECOVERED_S after a retry. A module that calmed down, or one swapped
// faster than the presence poll sees, is then handled again; one still stuck
// costs the guard's rounds once per wait.
inline constexpr int64_t KEL_XCVR_RETRY_FIRST_S = 60;
inline constexpr int64_t KEL_XCVR_RETRY_MAX_S = 64 * 60;
inline constexpr int64_t KEL_XCVR_RECOVERED_S = 5;

// Main thread only: counts one idle round of the port of row `row`; true when
// it has had more than KEL_XCVR_IDLE_ROUNDS_MAX of them within the last second.
bool kel_xcvr_idle_round(int row);
// Main thread only: forgets the rounds of the ports in bmap.
void kel_xcvr_idle_forget(uint32_t bmap);

// True while the port of row `row` is on trial: let through by a retry and not
// yet found quiet. Its relapse is not warned of again.
bool kel_xcvr_on_trial(int row);
// The ports in bmap were left masked at time now (seconds of CLOCK_MONOTONIC):
// their next retry is scheduled, the wait doubled for a relapse.
void kel_xcvr_held_schedule(uint32_t bmap, int64_t now) REQUIRES(kel_xcvr_data_lock);
// Of the held ports, those whose retry is due at now; they go on trial.
uint32_t kel_xcvr_held_due(uint32_t held, int64_t now) REQUIRES(kel_xcvr_data_lock);
// Of the ports on trial and not held again, those quiet since their retry for
// KEL_XCVR_RECOVERED_S; they leave trial and their wait starts from 60 s again.
uint32_t kel_xcvr_trial_passed(uint32_t held, int64_t now) REQUIRES(kel_xcvr_data_lock);
// The cages in bmap were found empty: their ports start afresh.
void kel_xcvr_held_forget(uint32_t bmap) REQUIRES(kel_xcvr_data_lock);
// A module that never gets ready is re-initialised (reset, then set up at its
// next interrupt) KEL_XCVR_NOT_READY_MAX times in a row as any other; from then
// on its port stays masked between re-inits, 2 s at first, the wait doubling up
// to 64 s, so that it neither floods the log nor keeps the other ports waiting
// behind its set-up waits. A set-up that passes or an emptied cage starts afresh.
inline constexpr int KEL_XCVR_NOT_READY_MAX = 5;
inline constexpr int64_t KEL_XCVR_DEFER_FIRST_S = 2;
inline constexpr int64_t KEL_XCVR_DEFER_MAX_S = 64;

// Main thread: one more not-ready round of the port of row `row`; the count in a row.
int kel_xcvr_not_ready_round(int row);
// The rounds in a row so far, 0 for a port that set up or whose cage emptied.
int kel_xcvr_not_ready_count(int row);
// Forgets the not-ready rounds of the ports in bmap (any thread).
void kel_xcvr_not_ready_forget(uint32_t bmap);
// The ports in bmap were reset not ready once too often: they stay masked
// until their re-init is due (kel_xcvr_held_due lets them through; they are
// not on trial).
void kel_xcvr_defer_schedule(uint32_t bmap, int64_t now) REQUIRES(kel_xcvr_data_lock);

// Seconds of CLOCK_MONOTONIC.
int64_t kel_xcvr_now_s();
