// The transceiver daemon's diagnostics sweep, as the bench sees it from
// outside: the publish that ends each 10 s sweep (the rename of its file,
// watched with inotify), the I2C transfers in the board's journal, and the
// CPU of the thread that makes the sweep.
#pragma once

#include <sys/types.h>

#include <vector>

#include "bench.h"
#include "i2c_cost.h"
#include "rig.h"

namespace bench {

// Every time the daemon replaces /run/kel_xcvr_servd/transceivers.json. At
// idle that is once per sweep, right after its last port's read and some
// 300 ms before the next sweep's first.
class SweepClock {
  public:
    SweepClock();
    ~SweepClock();
    SweepClock(const SweepClock &) = delete;
    SweepClock &operator=(const SweepClock &) = delete;
    // Waits for the next replacement from now on; false after timeout.
    bool next(std::chrono::milliseconds timeout);
    // When next() last saw one.
    Clock::time_point last() const { return last_; }

  private:
    int fd_ = -1;
    Clock::time_point last_;
};

// The board's journal of module transfers, in order.
std::vector<I2cTransfer> i2c_journal(Rig &rig);

// CPU time of one thread, in seconds (its scheduler's run time); < 0 once gone.
double thread_cpu_s(pid_t pid, pid_t tid);

// In state C, from the set-up of every module: waits until each has had its
// inventory read and one diagnostics read, then until the sweep that holds
// the last of them has been published. False (with why) when that does not
// come; the inventory read per module (the journal since `cleared`) in *inv.
bool sweeps_steady(Rig &rig, SweepClock &clock, std::map<int, I2cTally> *inv, std::string *why);

// One sweep, measured from one publish to the next.
struct Sweep {
    double daemon_cpu_s;  // the whole daemon
    double main_cpu_s;    // the thread that sweeps
    double irq_cpu_s;
    double board_cpu_s;
    double wall_s;
    I2cTally i2c;
};
// `n` sweeps in a row, the first from a publish that clock.next() has just
// seen; empty when a publish did not come.
std::vector<Sweep> measure_sweeps(Rig &rig, SweepClock &clock, int n);

}  // namespace bench
