// The PSU service's process state as the daemon loads it, for tests that run
// one after another in one process: each starts from the bare attribute names,
// no driver instance, both slots empty and no item active.
#pragma once

#include "kel_psu_serv.h"

// Puts the PSU table, the status, type and item caches, the board type, the
// driver flags and the start-up flag back to their load values and creates the
// cache locks afresh: 0, or the lock creation's code. Only while no thread of
// the PSU service runs. The LED value the service last wrote is its own; it is
// written again on the first change of the LED state, which every test starts
// from (no PSU powered).
int kel_psu_serv_test_reset();
