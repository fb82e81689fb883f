/*
 * Attaches strace to running daemons and turns its output into system call rates. trace_daemons
 * runs one tracer per daemon over the same stretch of time, then passes each output file through
 * parse_trace to rates_of. There the sleeps of each poll thread mark its cycles, and calls are
 * counted between those marks, per second and per cycle. Failures travel as text in
 * SyscallRates::error.
 */
#include "trace.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace bench {

namespace {

bool is_sleep(const std::string &name) {
    return name == "clock_nanosleep" || name == "nanosleep";
}

// "TID SECONDS.MICROS name(args..." ; nullopt for every other kind of line.
std::optional<TraceCall> parse_line(const std::string &line) {
    // "812 1700.250000 openat(AT_FDCWD, ..." gives tid 812, at 1700.25 and name "openat". A call
    // that strace splits in two is counted once, at its entry, since the "<... read resumed>" half
    // has no plain name before a parenthesis.
    std::istringstream in(line);
    TraceCall c;
    std::string rest;
    if (!(in >> c.tid >> c.at)) return std::nullopt;
    in >> std::ws;
    std::getline(in, rest);
    size_t paren = rest.find('(');
    if (paren == std::string::npos || paren == 0) return std::nullopt;
    c.name = rest.substr(0, paren);
    for (char ch : c.name)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return std::nullopt;
    if (c.name == "restart_syscall") return std::nullopt;
    return c;
}

// Looks in fixed places, not in PATH; an empty result becomes the error of every daemon in
// trace_daemons.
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

// Window w of a poll thread: from its sleep number w*cycles to (w+1)*cycles,
// skipping the first sleep, which the attach may have cut short.
std::vector<Span> cycle_spans(const std::vector<double> &sleeps, int windows, int cycles) {
    std::vector<Span> spans;
    for (int w = 0; w < windows; w++) {
        // With 3 windows of 10 cycles the spans run between sleeps 1 to 11, 11 to 21 and 21 to 31,
        // so 32 sleeps are needed. One missing sleep voids all windows, so callers get either
        // every window or none.
        size_t a = 1 + static_cast<size_t>(w * cycles), b = a + static_cast<size_t>(cycles);
        if (b >= sleeps.size()) return {};
        spans.push_back({sleeps[a], sleeps[b]});
    }
    return spans;
}

}  // namespace

SyscallRates rates_of(const std::vector<TraceCall> &calls, int windows, int cycles) {
    SyscallRates r;
    std::map<int, std::vector<double>> sleeps;
    std::set<int> tids;
    for (const TraceCall &c : calls) {
        tids.insert(c.tid);
        if (is_sleep(c.name)) sleeps[c.tid].push_back(c.at);
    }
    if (sleeps.empty()) {
        r.error = "no poll thread slept while traced";
        return r;
    }
    // Threads that never sleep are measured over the spans of the first poll thread.
    std::map<int, std::vector<Span>> spans;
    for (auto &[tid, s] : sleeps) {
        spans[tid] = cycle_spans(s, windows, cycles);
        // A single sleeping thread with too few cycles fails the whole daemon, as its calls would
        // be missing from some window's total.
        if (spans[tid].empty()) {
            r.error = "too few poll cycles traced";
            return r;
        }
    }
    // The map is ordered by thread id, so this is the sleeping thread with the lowest id.
    const std::vector<Span> &other = spans.begin()->second;
    size_t n = static_cast<size_t>(windows);
    r.total.assign(n, 0.0);
    r.cycle_total.assign(n, 0.0);
    // Every name seen gets a zero for each window, so a call made only outside the windows still
    // has a full row.
    for (const TraceCall &c : calls) {
        r.kinds[c.name].assign(n, 0.0);
        r.cycle_kinds[c.name].assign(n, 0.0);
    }
    for (const TraceCall &c : calls) {
        const std::vector<Span> &sp = spans.count(c.tid) ? spans[c.tid] : other;
        for (size_t w = 0; w < sp.size(); w++) {
            // The start is left out and the end counted, so a sleep on the border of two windows
            // falls into just one, and a window of 10 cycles holds 10 sleeps of its thread.
            if (c.at <= sp[w].from || c.at > sp[w].to) continue;
            // Over 10 cycles that took 10.5 s, 20 reads give 1.9 per second but exactly 2 per
            // cycle. Threads add up, each weighted by its own span.
            double per_s = 1.0 / (sp[w].to - sp[w].from), per_cycle = 1.0 / cycles;
            r.total[w] += per_s;
            r.kinds[c.name][w] += per_s;
            r.cycle_total[w] += per_cycle;
            r.cycle_kinds[c.name][w] += per_cycle;
        }
    }
    return r;
}

std::vector<SyscallRates> trace_daemons(vboard::Sandbox &sb, const std::vector<Daemon> &daemons,
                                        int windows, int cycles) {
    std::string strace = find_strace();
    std::vector<SyscallRates> out(daemons.size());
    if (strace.empty()) {
        for (auto &r : out) r.error = "strace is not installed";
        return out;
    }
    std::vector<pid_t> tracers;
    std::vector<std::string> files;
    for (const Daemon &d : daemons) {
        // Rig::start creates this directory (kRunDir in rig.cc), so the rig must have been
        // started.
        files.push_back("/run/kel-bench/trace-" + d.name);
        tracers.push_back(sb.spawn(
            {strace, "-f", "-qq", "-ttt", "-o", files.back(), "-p", std::to_string(d.pid)}));
    }
    // Two spare cycles: the first, cut by the attach, and one for the drift of
    // a period that is one second plus the pass.
    double seconds = (windows * cycles + 2) * 1.0 + 1.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // On SIGINT strace detaches and ends, and the daemon runs on.
    for (pid_t t : tracers) kill(t, SIGINT);
    for (size_t i = 0; i < daemons.size(); i++) {
        // The file is read only after the tracer had time to end and write out its last lines. A
        // file that cannot be read gives an empty trace, which rates_of reports as no sleeping
        // thread.
        sb.wait_exit(tracers[i], std::chrono::milliseconds(5000));
        std::ifstream in(files[i]);
        std::stringstream text;
        text << in.rdbuf();
        out[i] = rates_of(parse_trace(text.str()), windows, cycles);
        unlink(files[i].c_str());
    }
    return out;
}

}  // namespace bench
