// The fan service's process state as the daemon loads it, for tests that run
// one after another in one process: each starts from the bare attribute names
// and zeroed caches.
#pragma once

#include <stdint.h>

#include <ostream>

#include "kel_fan_serv_data.h"

// One module's caches.
struct kel_fan_test_module {
    int32_t status;
    int32_t type;
    int32_t retry;
    bool operator==(const kel_fan_test_module &) const = default;
};

std::ostream &operator<<(std::ostream &os, const kel_fan_test_module &m);

kel_fan_test_module kel_fan_serv_test_module(unsigned module);
void kel_fan_serv_test_module_set(unsigned module, const kel_fan_test_module &value);

// Puts the fan table, the module caches, the board type and the start-up flag
// back to their load values and creates the cache lock afresh: 0, or the lock
// creation's code. Only while no thread of the fan service runs.
int kel_fan_serv_test_reset();
