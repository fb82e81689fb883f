// kel-bench: both daemons on the virtual board, each figure against the floor
// of the daemons' own poll plan (reads per cycle, sleeps per thread) at the
// costs measured in the same run. Shared types of the bench's parts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Options {
    bool quick = false;
    bool long_run = false;
    std::string json;     // write the figures here
    std::string compare;  // an earlier --json file
};

// How long each measurement runs, by mode.
struct Plan {
    int trace_cycles;     // poll cycles per system-call window
    double cpu_window_s;  // one CPU window
    int latency_samples;  // per event kind
    int bringups;         // 32-module bring-ups, each at a phase of the poll cycle
    int stuck_ports;      // modules made to keep interrupting
    double long_idle_s;   // memory growth window (--long), else 0
    int raw_rounds;       // accesses per raw-cost window
    int trace_sweeps;     // transceiver sweeps (10 s) per system-call window, state C
    int cpu_sweeps;       // CPU windows of one sweep each, state C
};
Plan plan_for(const Options &o);

// One row of the table: the median of its windows, the spread of the windows
// as its noise, and its floor from the daemons' poll plan (0 when it is zero;
// < 0 when there is none to hold it to).
struct Figure {
    std::string key;    // stable name for --compare, e.g. "A/kel_irq_sysd/syscalls"
    std::string label;  // what the table shows
    std::string unit;
    double measured = 0;
    double floor = -1;
    double noise = 0;
    bool gated = false;  // --quick and CI fail when it is off its floor
    bool pass = true;    // for gated figures
    std::string note;
};

class Report {
  public:
    void add(Figure f) { figures_.push_back(std::move(f)); }
    // A figure from several windows: the median, their range as noise.
    Figure &add(const std::string &key, const std::string &label, const std::string &unit,
                const std::vector<double> &windows, double floor);
    const std::vector<Figure> &figures() const { return figures_; }
    std::vector<Figure> &figures() { return figures_; }
    void fail(const std::string &what) { failures_.push_back(what); }
    const std::vector<std::string> &failures() const { return failures_; }

  private:
    std::vector<Figure> figures_;
    std::vector<std::string> failures_;
};

double median(std::vector<double> v);
double spread(const std::vector<double> &v);

// The daemons under measurement.
struct Daemon {
    std::string name;  // kel_irq_sysd, kel_xcvr_servd
    std::string bin;
    pid_t pid = 0;
    std::string alloc_page;  // the counter's page file
};

// A syslog line with the time the capture received it.
struct StampedLine {
    Clock::time_point at;
    int priority;
    std::string ident;
    std::string text;
};

// What one access through the board costs, measured in this run.
struct Costs {
    double attr_read_us = 0;    // open, read, close of a board attribute
    double attr_write_us = 0;   // open, write, close
    double host_read_us = 0;    // the same read of a host sysfs attribute
    double i2c_read_us = 0;     // open, I2C_SLAVE_FORCE, SMBus byte read, close
    double i2c_write_us = 0;    // the same with a byte write
    double relay_us = 0;        // an event line through acpid to a client
    double mq_us = 0;           // one message sent and received
    double syslog_call_us = 0;  // syslog(3) returning
    double syslog_seen_us = 0;  // syslog(3) until the capture has the line
    double client_cpu_us = 0;   // CPU of the reader per attribute read
    double server_cpu_us = 0;   // CPU of the board per attribute read
    // A module's diagnostics read as the sweep makes it: open, address, two
    // I2C block reads (bytes 3-34, 35-57), close; its time and CPU.
    double diag_read_us = 0;
    double diag_client_cpu_us = 0;
    double diag_server_cpu_us = 0;
};

}  // namespace bench
