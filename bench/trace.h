// System calls of a running daemon, counted with strace over whole cycles of
// its threads. A poll thread's cycle ends with its sleep; the transceiver
// daemon's main thread reads the modules in a 10 s sweep that ends with the
// publish of what it read (the rename of the file). Each thread is counted
// over windows of its own whole cycles, so that a window holds no attach
// transient and no part of a cycle.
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

// A kind of cycle that threads run, told by the call that ends each cycle.
struct CycleKind {
    std::string role;  // "poll", "sweep"
    std::string ends;  // the call that ends a cycle ("clock_nanosleep", "rename")
    double period_s;   // how long a cycle lasts
    int cycles;        // per window
    int skip;          // cycle ends passed over first
};
// A poll thread: one sleep per one-second cycle; the first sleep is passed
// over, as the attach may have cut the cycle before it.
CycleKind poll_cycles(int cycles);
// The transceiver sweep: ten seconds, ended by the publish's rename, which
// is the sweep thread's last call of it: a window from one rename to a later
// one holds whole sweeps from its first call on.
CycleKind sweep_cycles(int cycles);

// The calls of one role's threads per cycle of that role, in each window.
struct RoleCounts {
    int threads = 0;
    std::vector<double> total;
    std::map<std::string, std::vector<double>> kinds;
};

// Calls per second in each window, in all and by kind, summed over the
// threads (each over its own windows); and per cycle of each role, which the
// machine's speed does not change.
struct SyscallRates {
    std::vector<double> total;
    std::map<std::string, std::vector<double>> kinds;
    std::map<std::string, RoleCounts> roles;
    std::string error;  // why there is nothing
};

// Splits a trace into `windows` windows per role. A thread takes the first
// role in `kinds` whose cycle end it calls; a thread that calls none (an
// event thread, idle) is counted with the first role, over the windows of
// that role's first thread.
SyscallRates rates_of(const std::vector<TraceCall> &calls, int windows,
                      const std::vector<CycleKind> &kinds);

// Traces every daemon at once for `seconds` and returns their rates, in the
// order given, each daemon with its own cycle kinds.
std::vector<SyscallRates> trace_daemons(vboard::Sandbox &sb, const std::vector<Daemon> &daemons,
                                        const std::vector<std::vector<CycleKind>> &kinds,
                                        int windows, double seconds);
// How long a trace must run to hold `windows` windows of each kind, from an
// attach at any moment.
double trace_seconds(const std::vector<CycleKind> &kinds, int windows);

}  // namespace bench
