// System calls of a running daemon, counted with strace over whole poll
// cycles: each window runs from one sleep of a poll thread to a later one, so
// that it holds whole cycles and no attach transient.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "vboard/sandbox.h"

namespace bench {

// One traced system call entry.
struct TraceCall {
    int tid;
    double at;  // seconds, as strace -ttt stamps it
    std::string name;
};

// Parses strace -f -ttt output; resumptions, signals, exits and the
// restart_syscall of the attach are no calls of their own.
std::vector<TraceCall> parse_trace(const std::string &text);

// Calls per second in each window, in all and by kind; and per poll cycle
// (each thread's calls over its own cycles), which the machine's speed does
// not change.
struct SyscallRates {
    std::vector<double> total;
    std::map<std::string, std::vector<double>> kinds;
    std::vector<double> cycle_total;
    std::map<std::string, std::vector<double>> cycle_kinds;
    std::string error;  // why there is nothing
};

// Splits a trace into `windows` windows of `cycles` poll cycles each.
SyscallRates rates_of(const std::vector<TraceCall> &calls, int windows, int cycles);

// Traces every daemon at once and returns their rates, in the order given.
std::vector<SyscallRates> trace_daemons(vboard::Sandbox &sb, const std::vector<Daemon> &daemons,
                                        int windows, int cycles);

}  // namespace bench
