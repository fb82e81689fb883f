/*
 * Runs strace on the daemons and turns its text into call rates over whole cycles. trace_daemons()
 * attaches one tracer per daemon, sleeps, stops them and passes each output file through
 * parse_trace() to rates_of(). That gives each thread a role by the call that ends its cycles,
 * cuts windows at the times of those calls and adds up the calls that fall inside. A trace too
 * short for its windows yields an error and no figures, so the run time should come from
 * trace_seconds().
 */
#include "trace.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// "TID SECONDS.MICROS name(args..." ; nullopt for every other kind of line.
std::optional<TraceCall> parse_line(const std::string &line) {
    std::istringstream in(line);
    TraceCall c;
    std::string rest;
    if (!(in >> c.tid >> c.at)) return std::nullopt;
    in >> std::ws;
    std::getline(in, rest);
    size_t paren = rest.find('(');
    // "812 1700.25 read(3, ..." gives tid 812, time 1700.25 and name "read". An exit line has no
    // parenthesis, and a "<... read resumed>" line fails the character check below, so a call
    // split in two counts once, at its entry.
    if (paren == std::string::npos || paren == 0) return std::nullopt;
    c.name = rest.substr(0, paren);
    for (char ch : c.name)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return std::nullopt;
    if (c.name == "restart_syscall") return std::nullopt;
    return c;
}

std::string find_strace() {
    for (const char *p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

}  // namespace

std::vector<TraceCall> parse_trace(const std::string &text) {
    std::vector<TraceCall> calls;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto c = parse_line(line)) calls.push_back(*c);
    return calls;
}

namespace {

struct Span {
    double from, to;
};

// Window w of a thread: from its cycle end number skip + w*cycles to the one
// `cycles` later; a call counts when it comes after the first and no later
// than the second.
std::vector<Span> cycle_spans(const std::vector<double> &ends, const CycleKind &k, int windows) {
    std::vector<Span> spans;
    for (int w = 0; w < windows; w++) {
        size_t a = static_cast<size_t>(k.skip + w * k.cycles),
               b = a + static_cast<size_t>(k.cycles);
        if (b >= ends.size()) return {};
        spans.push_back({ends[a], ends[b]});
    }
    return spans;
}

bool ends_cycle(const CycleKind &k, const std::string &name) {
    // Which of the two calls a sleep shows up as depends on the C library, so either ends a poll
    // cycle.
    return name == k.ends || (k.ends == "clock_nanosleep" && name == "nanosleep");
}

// The role of each thread: the first kind whose cycle end it calls, or -1.
std::map<int, int> roles_of(const std::vector<TraceCall> &calls,
                            const std::vector<CycleKind> &kinds) {
    // The order of kinds decides, not the order of calls in the trace: a thread that both sleeps
    // and renames gets whichever kind is listed first.
    std::map<int, int> role;
    for (const TraceCall &c : calls) role.emplace(c.tid, -1);
    for (auto &[tid, r] : role)
        for (size_t k = 0; k < kinds.size() && r < 0; k++)
            for (const TraceCall &c : calls)
                if (c.tid == tid && ends_cycle(kinds[k], c.name)) {
                    r = static_cast<int>(k);
                    break;
                }
    return role;
}

std::string none_error(const CycleKind &k) {
    return k.role == "poll" ? "no poll thread slept while traced"
                            : "no " + k.role + " ended while traced";
}

}  // namespace

CycleKind poll_cycles(int cycles) {
    return {"poll", "clock_nanosleep", 1.0, cycles, 1};
}

CycleKind sweep_cycles(int cycles) {
    return {"sweep", "rename", 10.0, cycles, 0};
}

// The longest need wins. For two windows, a poll kind of 10 cycles needs (2*10 + 1 + 1) * 1 + 1 =
// 23 s and a sweep kind of one cycle (2*1 + 0 + 1) * 10 + 1 = 31 s, so the trace runs 31 s.
double trace_seconds(const std::vector<CycleKind> &kinds, int windows) {
    double s = 0;
    // The cycles passed over, one cut by the attach, and one for the drift
    // of a period that is its length plus the pass.
    for (const CycleKind &k : kinds)
        s = std::max(s, (windows * k.cycles + k.skip + 1) * k.period_s + 1.0);
    return s;
}

SyscallRates rates_of(const std::vector<TraceCall> &calls, int windows,
                      const std::vector<CycleKind> &kinds) {
    SyscallRates r;
    std::map<int, int> role = roles_of(calls, kinds);
    std::map<int, std::vector<double>> ends;
    for (const TraceCall &c : calls) {
        int k = role[c.tid];
        if (k >= 0 && ends_cycle(kinds[static_cast<size_t>(k)], c.name))
            ends[c.tid].push_back(c.at);
    }
    std::map<int, std::vector<Span>> spans;
    // Points into the map spans, whose elements stay in place as others are added. As maps go in
    // key order, a role's first thread is the one with the lowest tid.
    std::vector<const std::vector<Span> *> first(kinds.size(), nullptr);
    for (auto &[tid, e] : ends) {
        const CycleKind &k = kinds[static_cast<size_t>(role[tid])];
        spans[tid] = cycle_spans(e, k, windows);
        if (spans[tid].empty()) {
            r.error = "too few " + k.role + " cycles traced";
            return r;
        }
        if (first[static_cast<size_t>(role[tid])] == nullptr)
            first[static_cast<size_t>(role[tid])] = &spans[tid];
    }
    // Each kind asked for must have a thread that ends its cycles. This also guarantees that
    // first[0] is set for the threads without a role below.
    for (size_t k = 0; k < kinds.size(); k++)
        if (first[k] == nullptr) {
            r.error = none_error(kinds[k]);
            return r;
        }
    size_t n = static_cast<size_t>(windows);
    r.total.assign(n, 0.0);
    for (const CycleKind &k : kinds) {
        RoleCounts &rc = r.roles[k.role];
        rc.total.assign(n, 0.0);
        // Every name gets a full row of zeros in every role, so a call absent from a window or a
        // role reads as 0 and the rows all have one entry per window.
        for (const TraceCall &c : calls) rc.kinds[c.name].assign(n, 0.0);
    }
    for (const TraceCall &c : calls) r.kinds[c.name].assign(n, 0.0);
    for (const auto &[tid, k] : role)
        r.roles[kinds[static_cast<size_t>(std::max(k, 0))].role].threads++;
    for (const TraceCall &c : calls) {
        int k = std::max(role[c.tid], 0);
        const CycleKind &kind = kinds[static_cast<size_t>(k)];
        const std::vector<Span> &sp =
            spans.count(c.tid) ? spans[c.tid] : *first[static_cast<size_t>(k)];
        RoleCounts &rc = r.roles[kind.role];
        for (size_t w = 0; w < sp.size(); w++) {
            // Open at the start and closed at the end, so a call that ends a cycle belongs to the
            // window it closes and not also to the next.
            if (c.at <= sp[w].from || c.at > sp[w].to) continue;
            // 50 reads in a window of one 10 s sweep add up to 5 per second and 50 per cycle. The
            // per-cycle figure is summed over the role's threads, not averaged: two poll threads
            // that each sleep once a cycle give 2.
            double per_s = 1.0 / (sp[w].to - sp[w].from), per_cycle = 1.0 / kind.cycles;
            r.total[w] += per_s;
            r.kinds[c.name][w] += per_s;
            rc.total[w] += per_cycle;
            rc.kinds[c.name][w] += per_cycle;
        }
    }
    return r;
}

std::vector<SyscallRates> trace_daemons(vboard::Sandbox &sb, const std::vector<Daemon> &daemons,
                                        const std::vector<std::vector<CycleKind>> &kinds,
                                        int windows, double seconds) {
    std::string strace = find_strace();
    std::vector<SyscallRates> out(daemons.size());
    if (strace.empty()) {
        for (auto &r : out) r.error = "strace is not installed";
        return out;
    }
    std::vector<pid_t> tracers;
    std::vector<std::string> files;
    for (const Daemon &d : daemons) {
        files.push_back("/run/kel-bench/trace-" + d.name);
        // One tracer and one file per daemon, with the same index as daemons, kinds and out. -f
        // takes in all the threads of the process, and -ttt gives the stamps in seconds that
        // parse_line() reads.
        tracers.push_back(sb.spawn(
            {strace, "-f", "-qq", "-ttt", "-o", files.back(), "-p", std::to_string(d.pid)}));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // On SIGINT strace detaches and leaves the daemon running. All tracers are signalled before
    // any is waited for, so that the traces cover about the same time.
    for (pid_t t : tracers) kill(t, SIGINT);
    for (size_t i = 0; i < daemons.size(); i++) {
        // The file is read after the tracer's exit, when its buffered output has been written.
        sb.wait_exit(tracers[i], std::chrono::milliseconds(5000));
        std::ifstream in(files[i]);
        std::stringstream text;
        text << in.rdbuf();
        // An empty or absent file parses to no calls, which rates_of() turns into an error text.
        out[i] = rates_of(parse_trace(text.str()), windows, kinds[i]);
        unlink(files[i].c_str());
    }
    return out;
}

}  // namespace bench
