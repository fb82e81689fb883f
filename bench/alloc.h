// What the allocation counter saw between two snapshots, by caller: the
// daemon's own code, the C library, or another library.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "alloc_count.h"

namespace bench {

struct AllocSite {
    std::string where;   // "own", "libc", or a library's file name
    std::string symbol;  // the function that called, where it can be named
    int kind;
    uint64_t calls;
};

struct AllocDelta {
    uint64_t calls = 0;  // all four kinds
    uint64_t own = 0;    // made by the daemon's own code
    uint64_t unsited = 0;
    std::vector<AllocSite> sites;  // most calls first
};

// Resolves the callers with the daemon's memory map; call it while it runs.
AllocDelta alloc_delta(const kel_alloc_page &before, const kel_alloc_page &after, pid_t pid,
                       const std::string &bin);
// "0" or e.g. "12: libc scandir 8 malloc, libc opendir 2 malloc, ..."
std::string describe(const AllocDelta &d);

}  // namespace bench
