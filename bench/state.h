#pragma once

#include "bench.h"
#include "rig.h"

namespace bench {

// Brings the board to state s with both daemons, measures it and adds the
// figures (or the failures) to rep.
void run_state(State s, const Plan &p, Report &rep);

}  // namespace bench
