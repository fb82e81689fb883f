// The daemons at work: event latencies, the bring-up of 32 modules, and a
// module that keeps interrupting. Each against what the handling needs,
// priced with the costs measured on the same board.
#pragma once

#include "bench.h"
#include "rig.h"

namespace bench {

// The floor of each is the handling's accesses replayed by the bench on the
// same board right after each sample.
void system_interrupt(Rig &rig, int samples, Report &r);
// Returns the floor of one round of a module that keeps interrupting, in ms.
double module_interrupt(Rig &rig, int samples, Report &r);
void bringup(Rig &rig, int reps, Report &r);
// round_ms: module_interrupt's result; idle_pct: the transceiver daemon's idle
// CPU in this run.
void stuck_module(Rig &rig, double round_ms, double idle_pct, int ports, Report &r);

}  // namespace bench
