// One steady state measured: system calls, CPU, memory and allocations of
// both daemons at idle, then (in state C) the costs of the board and events.
#include "state.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "alloc.h"
#include "events.h"
#include "probe.h"
#include "report.h"
#include "rig.h"
#include "sweep.h"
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
                   // (kel_xcvr_servd: and the main loop's wake-up eventfd)
};
constexpr PollPlan kIrqPlan = {.reads = {14, 34, 34}, .sleeps = 2, .threads = 12, .fds = 22};
constexpr PollPlan kXcvrPlan = {.reads = {4, 4, 4}, .sleeps = 1, .threads = 5, .fds = 11};

// The transceiver sweep, every 10 s with modules set up (state C): per
// module its slot's ppoll return, then open, I2C_SLAVE_FORCE, two I2C_SMBUS
// block reads (bytes 3-34, 35-57) and close; once per sweep the publish:
// mkostemp's openat, write, fchmod, close, rename. The adapter's functions
// (I2C_FUNCS) are asked once per bus, at the inventory read.
constexpr int kModules = 32;
constexpr int kDiagTransfers = 2;    // per module
constexpr int kDiagBytes = 32 + 23;  // bytes 3-57
// The inventory and thresholds of an optical module, once per set-up: byte
// 0-2 (1 block read), page 00h 128-223 (3), page 03h selected, 128-199 (3),
// page 00h selected again: 7 block reads of 171 bytes and 2 byte writes.
constexpr int kInventoryTransfers = 9;
constexpr int kInventoryBytes = 3 + 96 + 72 + 2;

// Idle system calls per poll cycle are whole numbers: a call more in every
// cycle is one more; a stray call in one window is out of the median.
constexpr double kGateSlack = 0.25;

const PollPlan &poll_plan_of(const Daemon &d) {
    return d.name == "kel_irq_sysd" ? kIrqPlan : kXcvrPlan;
}

bool sweeps(State s, const Daemon &d) {
    return s == State::C && d.name == "kel_xcvr_servd";
}

// The calls one role of a daemon's threads makes per cycle, by kind.
struct RolePlan {
    CycleKind kind;
    std::vector<std::pair<std::string, int>> calls;
};

std::vector<RolePlan> call_plan(State s, const Daemon &d, const Plan &p) {
    const PollPlan &g = poll_plan_of(d);
    int reads = g.reads[static_cast<int>(s)];
    std::vector<RolePlan> plan = {
        {poll_cycles(p.trace_cycles),
         {{"openat", reads}, {"read", reads}, {"close", reads}, {"clock_nanosleep", g.sleeps}}}};
    if (sweeps(s, d))
        plan.push_back({sweep_cycles(p.trace_sweeps),
                        {{"ppoll", kModules},
                         {"openat", kModules + 1},
                         {"ioctl", 3 * kModules},
                         {"close", kModules + 1},
                         {"write", 1},
                         {"fchmod", 1},
                         {"rename", 1}}});
    return plan;
}

std::vector<CycleKind> kinds_of(const std::vector<RolePlan> &plan) {
    std::vector<CycleKind> k;
    for (const RolePlan &r : plan) k.push_back(r.kind);
    return k;
}

int planned(const RolePlan &r, const std::string &name) {
    for (const auto &[n, count] : r.calls)
        if (n == name) return count;
    return 0;
}

int planned_total(const RolePlan &r) {
    int t = 0;
    for (const auto &c : r.calls) t += c.second;
    return t;
}

std::string key(State s, const std::string &who, const std::string &what) {
    return std::string(state_name(s)) + "/" + who + "/" + what;
}

// One role's count per cycle against its plan.
struct RoleGate {
    std::string role;
    std::vector<double> per_cycle;
    double floor;
};

// Gated per cycle of each role: a count that the machine's speed does not
// change; the figure passes when every role is at its floor.
void gate(Figure &f, const std::vector<RoleGate> &roles) {
    f.gated = true;
    f.pass = true;
    std::string text;
    for (const RoleGate &g : roles) {
        double n = median(g.per_cycle);
        f.pass = f.pass && std::fabs(n - g.floor) < kGateSlack;
        char one[64];
        snprintf(one, sizeof one, "%.2f per %s", n, g.role == "poll" ? "cycle" : g.role.c_str());
        text += (text.empty() ? "" : ", ") + std::string(one);
    }
    f.note = text + (f.note.empty() ? "" : "; " + f.note);
}

std::vector<double> of_kind(const std::map<std::string, std::vector<double>> &m,
                            const std::string &name, size_t windows) {
    auto it = m.find(name);
    return it == m.end() ? std::vector<double>(windows, 0.0) : it->second;
}

// The kinds the plan names, in its order, each once.
std::vector<std::string> planned_kinds(const std::vector<RolePlan> &plan) {
    std::vector<std::string> names;
    for (const RolePlan &r : plan)
        for (const auto &c : r.calls)
            if (std::find(names.begin(), names.end(), c.first) == names.end())
                names.push_back(c.first);
    return names;
}

void syscall_figures(State s, const Daemon &d, const std::vector<RolePlan> &plan,
                     const SyscallRates &r, Report &rep) {
    if (!r.error.empty()) {
        rep.fail(d.name + " system calls in " + state_name(s) + ": " + r.error);
        return;
    }
    size_t n = r.total.size();
    std::vector<std::string> names = planned_kinds(plan);
    // Per second: each role's calls per cycle over its period.
    auto per_second = [&](const std::function<int(const RolePlan &)> &count) {
        double f = 0;
        for (const RolePlan &rp : plan) f += count(rp) / rp.kind.period_s;
        return f;
    };
    auto role_counts = [&](const RolePlan &rp) -> const RoleCounts & {
        static const RoleCounts kNone;
        auto it = r.roles.find(rp.kind.role);
        return it == r.roles.end() ? kNone : it->second;
    };
    std::vector<RoleGate> total;
    for (const RolePlan &rp : plan)
        total.push_back(
            {rp.kind.role, role_counts(rp).total, static_cast<double>(planned_total(rp))});
    gate(rep.add(key(s, d.name, "syscalls"), d.name + " system calls, idle", "/s", r.total,
                 per_second(planned_total)),
         total);
    for (const std::string &name : names) {
        std::vector<RoleGate> g;
        for (const RolePlan &rp : plan)
            g.push_back({rp.kind.role, of_kind(role_counts(rp).kinds, name, n),
                         static_cast<double>(planned(rp, name))});
        gate(rep.add(key(s, d.name, "syscalls/" + name), "  " + name, "/s",
                     of_kind(r.kinds, name, n),
                     per_second([&](const RolePlan &rp) { return planned(rp, name); })),
             g);
    }
    auto unplanned = [&](const std::string &name) {
        return std::find(names.begin(), names.end(), name) == names.end();
    };
    std::vector<double> other(n, 0.0);
    std::string found;
    for (const auto &[name, per_s] : r.kinds) {
        if (!unplanned(name)) continue;
        double sum = 0;
        for (size_t w = 0; w < n; w++) sum += per_s[w], other[w] += per_s[w];
        if (sum > 0) found += (found.empty() ? "" : ", ") + name;
    }
    std::vector<RoleGate> g;
    for (const RolePlan &rp : plan) {
        std::vector<double> per_cycle(n, 0.0);
        for (const auto &[name, windows] : role_counts(rp).kinds)
            if (unplanned(name))
                for (size_t w = 0; w < n; w++) per_cycle[w] += windows[w];
        g.push_back({rp.kind.role, per_cycle, 0});
    }
    Figure &o = rep.add(key(s, d.name, "syscalls/other"), "  any other (futex, brk, mmap, ...)",
                        "/s", other, 0);
    o.note = found;
    gate(o, g);
    if (plan.size() < 2) return;
    // The sweep on its own: calls per sweep of 32 modules.
    const RolePlan &sw = plan[1];
    gate(rep.add(key(s, d.name, "sweep_syscalls"), d.name + " system calls per sweep", "",
                 role_counts(sw).total, planned_total(sw)),
         {{sw.kind.role, role_counts(sw).total, static_cast<double>(planned_total(sw))}});
    rep.figures().back().note += "; 32 x (ppoll, open, 3 ioctl, close) + publish (5)";
}

// Idle system calls; in state C the trace is attached just before a sweep
// ends (`published`: when the sweep before it ended), so that it holds its
// sweeps from the first publish it sees.
void idle_syscalls(Rig &rig, const Plan &p, const Clock::time_point *published, Report &rep) {
    std::vector<std::vector<RolePlan>> plans;
    std::vector<std::vector<CycleKind>> kinds;
    double seconds = 0;
    for (const Daemon &d : rig.daemons()) {
        plans.push_back(call_plan(rig.state(), d, p));
        kinds.push_back(kinds_of(plans.back()));
        seconds = std::max(seconds, trace_seconds(kinds.back(), 3));
    }
    if (published != nullptr) {
        // The next publish comes one sweep after the last; attach 2 s before it.
        auto attach = *published + std::chrono::seconds(8);
        if (Clock::now() < attach) {
            std::this_thread::sleep_until(attach);
            double poll = trace_seconds({poll_cycles(p.trace_cycles)}, 3);
            seconds = std::max(poll, 2.0 + 3 * p.trace_sweeps * 10.0 + 1.0);
        }
    }
    std::vector<SyscallRates> rates = trace_daemons(rig.sb(), rig.daemons(), kinds, 3, seconds);
    for (size_t i = 0; i < rates.size(); i++)
        syscall_figures(rig.state(), rig.daemons()[i], plans[i], rates[i], rep);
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

// In state C the same over whole sweeps, from one publish to the next: the
// floor adds the sweep's module reads (3.2 a second) at what the bench's own
// replay of one costs the reader and the board. And the sweep's own cost:
// the CPU of the thread that makes it, its I2C transfers and bytes, and the
// time those hold a 100 kHz bus.
std::vector<double> sweep_figures(const std::vector<Sweep> &sw, const Costs &c, Report &rep) {
    if (sw.empty()) {
        rep.fail("C: a sweep was not published within its period");
        return {NAN, NAN};
    }
    std::vector<double> irq, xcvr, board, main_ms, transfers, bytes, bus_ms;
    for (const Sweep &x : sw) {
        irq.push_back(100 * x.irq_cpu_s / x.wall_s);
        xcvr.push_back(100 * x.daemon_cpu_s / x.wall_s);
        board.push_back(100 * x.board_cpu_s / x.wall_s);
        main_ms.push_back(1000 * x.main_cpu_s);
        transfers.push_back(x.i2c.transfers);
        bytes.push_back(x.i2c.bytes);
        bus_ms.push_back(x.i2c.bus_ms());
    }
    double module_reads_s = kModules / 10.0;
    int irq_reads = kIrqPlan.reads[2], xcvr_reads = kXcvrPlan.reads[2];
    rep.add(key(State::C, "kel_irq_sysd", "cpu_pct"), "kel_irq_sysd CPU, idle", "%", irq,
            irq_reads * c.client_cpu_us * 1e-4)
        .note = "floor: its reads x CPU per read";
    rep.add(key(State::C, "kel_xcvr_servd", "cpu_pct"), "kel_xcvr_servd CPU, idle", "%", xcvr,
            (xcvr_reads * c.client_cpu_us + module_reads_s * c.diag_client_cpu_us) * 1e-4)
        .note =
        "over whole sweeps; aim < 0.1 %; floor: its reads and 3.2 module reads/s x CPU "
        "per access";
    rep.add(key(State::C, "board", "cpu_pct"), "board (FUSE server) CPU, idle", "%", board,
            ((irq_reads + xcvr_reads) * c.server_cpu_us + module_reads_s * c.diag_server_cpu_us) *
                1e-4)
        .note = "floor: both daemons' reads and the module reads x server CPU per access";
    rep.add(key(State::C, "kel_xcvr_servd", "sweep_cpu_ms"),
            "sweep of 32 modules: CPU of the sweeping thread", "ms", main_ms,
            kModules * c.diag_client_cpu_us * 1e-3)
        .note = "per 10 s sweep, with its publish; floor: 32 module reads x reader CPU per read";
    auto exact = [&](const char *id, const char *label, const std::vector<double> &w, double floor,
                     const char *note) {
        Figure &f = rep.add(key(State::C, "kel_xcvr_servd", id), label, "", w, floor);
        f.note = note;
        gate(f, {{"sweep", w, floor}});
    };
    exact("sweep_i2c_transfers", "sweep of 32 modules: I2C transfers", transfers,
          kModules * kDiagTransfers, "from the board's journal; 2 block reads a module");
    exact("sweep_i2c_bytes", "sweep of 32 modules: I2C data bytes", bytes, kModules * kDiagBytes,
          "bytes 3-57 of each module");
    double bus_floor =
        kModules * (i2c_bits({0, false, 3, 32}) + i2c_bits({0, false, 35, 23})) * 0.01;
    Figure &bus = rep.add(key(State::C, "kel_xcvr_servd", "sweep_bus_ms"),
                          "sweep of 32 modules: bus time at 100 kHz", "ms", bus_ms, bus_floor);
    bus.note = "(30 + 9n) bits per block read of n bytes, 10 us a bit; 32 buses, one a module";
    gate(bus, {{"sweep", bus_ms, bus_floor}});
    return {median(irq), median(xcvr)};
}

void inventory_figures(const std::map<int, I2cTally> &inv, Report &rep) {
    std::vector<double> transfers, bytes, bus_ms;
    for (const auto &[bus, t] : inv) {
        transfers.push_back(t.transfers);
        bytes.push_back(t.bytes);
        bus_ms.push_back(t.bus_ms());
    }
    if (inv.size() != static_cast<size_t>(kModules))
        rep.fail("C: the inventory read of " + std::to_string(kModules - inv.size()) +
                 " module(s) was not seen");
    auto one = [&](const char *id, const char *label, const char *unit,
                   const std::vector<double> &w, double floor, const char *note) {
        Figure &f = rep.add(key(State::C, "kel_xcvr_servd", id), label, unit, w, floor);
        f.note = note;
        gate(f, {{"module", w, floor}});
    };
    one("inventory_i2c_transfers", "inventory + thresholds per module: I2C transfers", "",
        transfers, kInventoryTransfers,
        "median of 32 optical modules; 7 block reads + 2 page selects; aim <= 8");
    one("inventory_i2c_bytes", "inventory + thresholds per module: I2C data bytes", "", bytes,
        kInventoryBytes, "171 read (0-2, 00h 128-223, 03h 128-199) + 2 written");
    double floor = (i2c_bits({0, false, 0, 3}) + 3 * i2c_bits({0, false, 128, 32}) +
                    2 * i2c_bits({0, false, 128, 32}) + i2c_bits({0, false, 192, 8}) +
                    2 * i2c_bits({0, true, 127, 0})) *
                   0.01;
    one("inventory_bus_ms", "inventory + thresholds per module: bus time at 100 kHz", "ms", bus_ms,
        floor, "once per set-up");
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
                {"server_cpu_us", "CPU of the board per attribute read", c.server_cpu_us},
                {"diag_read_us", "module diagnostics read (open, address, 2 blocks, close)",
                 c.diag_read_us},
                {"diag_client_cpu_us", "CPU of the reader per module diagnostics read",
                 c.diag_client_cpu_us},
                {"diag_server_cpu_us", "CPU of the board per module diagnostics read",
                 c.diag_server_cpu_us}};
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
    Costs c;
    std::vector<double> cpu;
    if (s == State::C) {
        // Every module's inventory read and first sweep are behind: the
        // daemon is idle but for its sweeps.
        SweepClock clock;
        std::map<int, I2cTally> inv;
        if (!sweeps_steady(rig, clock, &inv, &why)) {
            rep.fail(std::string(state_name(s)) + ": " + why);
            return;
        }
        inventory_figures(inv, rep);
        // CPU first, untraced; then the costs and the trace, attached just
        // before the next publish.
        std::vector<Sweep> sw = measure_sweeps(rig, clock, p.cpu_sweeps);
        Clock::time_point published = clock.last();
        c = measure_costs(rig, 5, p.raw_rounds);
        idle_syscalls(rig, p, &published, rep);
        mem.push_back(memories(rig));
        cpu = sweep_figures(sw, c, rep);
    } else {
        idle_syscalls(rig, p, nullptr, rep);
        mem.push_back(memories(rig));
        c = measure_costs(rig, 0, p.raw_rounds);
        cpu = idle_cpu(rig, p, c, rep);
    }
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
