// One steady state measured: system calls, CPU, memory and allocations of
// both daemons at idle, then (in state C) the costs of the board and events.
#include "state.h"

#include <limits.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "alloc.h"
#include "events.h"
#include "probe.h"
#include "report.h"
#include "rig.h"
#include "trace.h"

namespace bench {

namespace {

// Each daemon's own poll plan, which the floors stand on: a poll cycle per
// second, in which the PSU poll reads the status word and, for a PSU in
// service, its ten items; the fan poll the tray presence and twelve fault
// attributes; the transceiver poll four presence attributes. Each read is
// open, read and close; each poll thread sleeps once. With it, the threads
// and descriptors the daemon runs it with.
struct PollPlan {
    int reads[3];  // per cycle, by state A, B, C
    int sleeps;    // per cycle: one per poll thread
    int threads;   // main, the SIGTERM waiter and the daemon's own
    int fds;       // stdio, syslog, acpid connections, queue descriptors, the instance lock
};
constexpr PollPlan kIrqPlan = {.reads = {14, 34, 34}, .sleeps = 2, .threads = 12, .fds = 22};
constexpr PollPlan kXcvrPlan = {.reads = {4, 4, 4}, .sleeps = 1, .threads = 5, .fds = 10};
// Idle system calls per poll cycle are whole numbers: a call more in every
// cycle is one more; a stray call in one window is out of the median.
constexpr double kGateSlack = 0.25;

const PollPlan &poll_plan_of(const Daemon &d) {
    return d.name == "kel_irq_sysd" ? kIrqPlan : kXcvrPlan;
}

std::string key(State s, const std::string &who, const std::string &what) {
    return std::string(state_name(s)) + "/" + who + "/" + what;
}

// Gated per poll cycle: a count that the machine's speed does not change.
void gate(Figure &f, const std::vector<double> &per_cycle) {
    double n = median(per_cycle);
    f.gated = true;
    f.pass = std::fabs(n - f.floor) < kGateSlack;
    char text[64];
    snprintf(text, sizeof text, "%.2f per cycle", n);
    f.note = text + (f.note.empty() ? "" : "; " + f.note);
}

std::vector<double> of_kind(const std::map<std::string, std::vector<double>> &m,
                            const std::string &name, size_t windows) {
    auto it = m.find(name);
    return it == m.end() ? std::vector<double>(windows, 0.0) : it->second;
}

void syscall_figures(State s, const Daemon &d, const SyscallRates &r, Report &rep) {
    if (!r.error.empty()) {
        rep.fail(d.name + " system calls in " + state_name(s) + ": " + r.error);
        return;
    }
    const PollPlan &g = poll_plan_of(d);
    int reads = g.reads[static_cast<int>(s)];
    size_t n = r.total.size();
    gate(rep.add(key(s, d.name, "syscalls"), d.name + " system calls, idle", "/s", r.total,
                 3 * reads + g.sleeps),
         r.cycle_total);
    const std::pair<const char *, int> kinds[] = {
        {"openat", reads}, {"read", reads}, {"close", reads}, {"clock_nanosleep", g.sleeps}};
    std::vector<double> other(n, 0.0), other_cycle(n, 0.0);
    std::string names;
    for (const auto &[name, per_s] : r.kinds) {
        bool expected = false;
        for (const auto &k : kinds) expected = expected || name == k.first;
        if (expected) continue;
        std::vector<double> per_cycle = of_kind(r.cycle_kinds, name, n);
        double sum = 0;
        for (size_t w = 0; w < n; w++)
            sum += per_s[w], other[w] += per_s[w], other_cycle[w] += per_cycle[w];
        if (sum > 0) names += (names.empty() ? "" : ", ") + name;
    }
    for (const auto &[name, floor] : kinds)
        gate(rep.add(key(s, d.name, std::string("syscalls/") + name), std::string("  ") + name,
                     "/s", of_kind(r.kinds, name, n), floor),
             of_kind(r.cycle_kinds, name, n));
    Figure &o = rep.add(key(s, d.name, "syscalls/other"), "  any other (futex, brk, mmap, ...)",
                        "/s", other, 0);
    o.note = names;
    gate(o, other_cycle);
}

void idle_syscalls(Rig &rig, const Plan &p, Report &rep) {
    std::vector<SyscallRates> rates = trace_daemons(rig.sb(), rig.daemons(), 3, p.trace_cycles);
    for (size_t i = 0; i < rates.size(); i++)
        syscall_figures(rig.state(), rig.daemons()[i], rates[i], rep);
}

// CPU of each daemon and of the board over idle windows, in % of one core;
// the floor is the poll plan's reads per second at the measured CPU per read.
std::vector<double> idle_cpu(Rig &rig, const Plan &p, const Costs &c, Report &rep) {
    State s = rig.state();
    std::vector<std::vector<double>> pct(3);
    for (int w = 0; w < 3; w++) {
        double d0[2] = {process_cpu_s(rig.irq().pid), process_cpu_s(rig.xcvr().pid)};
        double b0 = board_cpu_s();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(p.cpu_window_s));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        pct[0].push_back(100 * (process_cpu_s(rig.irq().pid) - d0[0]) / wall);
        pct[1].push_back(100 * (process_cpu_s(rig.xcvr().pid) - d0[1]) / wall);
        pct[2].push_back(100 * (board_cpu_s() - b0) / wall);
    }
    int reads = 0;
    for (int i = 0; i < 2; i++) {
        const Daemon &d = rig.daemons()[static_cast<size_t>(i)];
        int n = poll_plan_of(d).reads[static_cast<int>(s)];
        reads += n;
        rep.add(key(s, d.name, "cpu_pct"), d.name + " CPU, idle", "%", pct[static_cast<size_t>(i)],
                n * c.client_cpu_us * 1e-4)
            .note = "floor: its reads x CPU per read";
    }
    rep.add(key(s, "board", "cpu_pct"), "board (FUSE server) CPU, idle", "%", pct[2],
            reads * c.server_cpu_us * 1e-4)
        .note = "floor: both daemons' reads x server CPU per read";
    return {median(pct[0]), median(pct[1])};
}

// samples: the memory of every daemon at a few moments of the idle run; Rss,
// Pss and Private_Dirty move a little with what the machine's other processes
// share, which the range of the samples shows.
void memory_figures(State s, const Daemon &d, size_t i,
                    const std::vector<std::vector<Memory>> &samples, Report &rep) {
    std::vector<double> rss, pss, dirty;
    for (const auto &at : samples) {
        rss.push_back(at[i].rss_kb);
        pss.push_back(at[i].pss_kb);
        dirty.push_back(at[i].dirty_kb);
    }
    const Memory &m = samples.back()[i];
    const PollPlan &g = poll_plan_of(d);
    rep.add(key(s, d.name, "rss_kb"), d.name + " Rss", "kB", rss, -1).note =
        "with the allocation counter preloaded";
    rep.add(key(s, d.name, "pss_kb"), d.name + " Pss", "kB", pss, -1);
    rep.add(key(s, d.name, "dirty_kb"), d.name + " Private_Dirty", "kB", dirty, -1);
    rep.add({key(s, d.name, "threads"), d.name + " threads", "", static_cast<double>(m.threads),
             static_cast<double>(g.threads), NAN, false, true, ""});
    rep.add({key(s, d.name, "fds"), d.name + " open descriptors", "", static_cast<double>(m.fds),
             static_cast<double>(g.fds), NAN, false, true, ""});
}

AllocDelta delta_of(Rig &rig, size_t i, const kel_alloc_page &from, const kel_alloc_page &to) {
    const Daemon &d = rig.daemons()[i];
    char real[PATH_MAX];
    std::string bin = realpath(d.bin.c_str(), real) != nullptr ? real : d.bin;
    return alloc_delta(from, to, d.pid, bin);
}

void alloc_figure(Rig &rig, size_t i, const std::string &id, const std::string &phase,
                  const kel_alloc_page &from, const kel_alloc_page &to, double floor, Report &rep) {
    const Daemon &d = rig.daemons()[i];
    AllocDelta a = delta_of(rig, i, from, to);
    rep.add({key(rig.state(), d.name, "alloc_" + id), d.name + " allocations, " + phase, "",
             static_cast<double>(a.calls), floor, NAN, false, true, describe(a)});
}

void cost_figures(State s, const Costs &c, bool all, Report &rep) {
    rep.add({key(s, "board", "attr_read_us"), "attribute read through the board", "us",
             c.attr_read_us, c.host_read_us, NAN, false, true,
             "floor: the same read of a host sysfs attribute"});
    if (!all) return;
    const struct {
        const char *key, *label;
        double us;
    } info[] = {{"attr_write_us", "attribute write through the board", c.attr_write_us},
                {"i2c_read_us", "I2C byte read (open, address, read, close)", c.i2c_read_us},
                {"i2c_write_us", "I2C byte write (open, address, write, close)", c.i2c_write_us},
                {"relay_us", "event line through acpid", c.relay_us},
                {"mq_us", "message queue send and receive", c.mq_us},
                {"syslog_call_us", "syslog(3) call", c.syslog_call_us},
                {"syslog_seen_us", "syslog(3) until captured", c.syslog_seen_us},
                {"client_cpu_us", "CPU of the reader per attribute read", c.client_cpu_us},
                {"server_cpu_us", "CPU of the board per attribute read", c.server_cpu_us}};
    for (const auto &i : info)
        rep.add({key(s, "board", i.key), i.label, "us", i.us, -1, NAN, false, true, ""});
}

struct Snapshots {
    std::vector<kel_alloc_page> at;
    void take(Rig &rig) {
        at.clear();
        for (size_t i = 0; i < rig.daemons().size(); i++) at.push_back(rig.alloc(i).snapshot());
    }
};

void events(Rig &rig, const Plan &p, double xcvr_idle, Report &rep) {
    Snapshots before, after;
    before.take(rig);
    system_interrupt(rig, p.latency_samples, rep);
    double round_ms = module_interrupt(rig, p.latency_samples, rep);
    bringup(rig, p.bringups, rep);
    stuck_module(rig, round_ms, xcvr_idle, p.stuck_ports, rep);
    after.take(rig);
    for (size_t i = 0; i < rig.daemons().size(); i++)
        alloc_figure(rig, i, "events", "events", before.at[i], after.at[i], 0, rep);
}

void growth(Rig &rig, const std::vector<Memory> &from, const std::string &id,
            const std::string &what, double minutes, Report &rep) {
    for (size_t i = 0; i < rig.daemons().size(); i++) {
        const Daemon &d = rig.daemons()[i];
        Memory now = memory_of(d.pid);
        char label[96];
        snprintf(label, sizeof label, "%s Rss growth, %s (%.1f min)", d.name.c_str(), what.c_str(),
                 minutes);
        rep.add({key(rig.state(), d.name, "rss_growth_" + id), label, "kB",
                 now.rss_kb - from[i].rss_kb, 0, NAN, false, true,
                 "Private_Dirty " +
                     std::to_string(static_cast<int>(now.dirty_kb - from[i].dirty_kb)) + " kB"});
    }
}

std::vector<Memory> memories(Rig &rig) {
    std::vector<Memory> m;
    for (const Daemon &d : rig.daemons()) m.push_back(memory_of(d.pid));
    return m;
}

}  // namespace

void run_state(State s, const Plan &p, Report &rep) {
    Rig rig(s);
    std::string why;
    if (!rig.start(&why)) {
        rep.fail(std::string(state_name(s)) + ": " + why);
        return;
    }
    auto t_start = Clock::now();
    Snapshots up, idle;
    up.take(rig);
    std::vector<Memory> m0 = memories(rig);
    std::vector<std::vector<Memory>> mem = {m0};
    idle_syscalls(rig, p, rep);
    mem.push_back(memories(rig));
    Costs c = measure_costs(rig, s == State::C ? 5 : 0, p.raw_rounds);
    std::vector<double> cpu = idle_cpu(rig, p, c, rep);
    idle.take(rig);
    mem.push_back(memories(rig));
    kel_alloc_page zero = {};
    for (size_t i = 0; i < rig.daemons().size(); i++) {
        memory_figures(s, rig.daemons()[i], i, mem, rep);
        alloc_figure(rig, i, "startup", "start-up to steady", zero, up.at[i], -1, rep);
        alloc_figure(rig, i, "idle", "idle", up.at[i], idle.at[i], 0, rep);
    }
    cost_figures(s, c, s == State::C, rep);
    if (s == State::C) events(rig, p, cpu[1], rep);
    double minutes = std::chrono::duration<double>(Clock::now() - t_start).count() / 60;
    growth(rig, m0, "run", "over the run", minutes, rep);
    if (s == State::C && p.long_idle_s > 0) {
        std::vector<Memory> m1 = memories(rig);
        std::this_thread::sleep_for(std::chrono::duration<double>(p.long_idle_s));
        growth(rig, m1, "idle", "idle", p.long_idle_s / 60, rep);
    }
    rig.stop();
}

}  // namespace bench
