// kel-bench: both daemons on the virtual board in three steady states, then
// events; each figure against the floor of the daemons' own poll plan.
//
//   kel-bench [--quick | --long] [--json FILE] [--compare FILE]
//
// Runs as root, in namespaces of its own (as the tests do). Exits 0 when every
// measurement was made and the gated counts (idle system calls, the sweep's
// I2C transfers) are at their floor, 1 when not, 2 on a usage error.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "report.h"
#include "state.h"
#include "vboard/sandbox.h"

namespace bench {

Plan plan_for(const Options &o) {
    if (o.quick) return {2, 2.0, 3, 5, 3, 0, 300, 1, 3};
    return {10, 20.0, 9, 9, 3, o.long_run ? 600.0 : 0, 2000, 1, 5};
}

namespace {

int usage() {
    fprintf(stderr, "usage: kel-bench [--quick | --long] [--json FILE] [--compare FILE]\n");
    return 2;
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--long") {
            o.long_run = true;
        } else if ((a == "--json" || a == "--compare") && i + 1 < argc) {
            (a == "--json" ? o.json : o.compare) = argv[++i];
        } else {
            return false;
        }
    }
    return !(o.quick && o.long_run);
}

// When the run started and how busy the machine was then: figures from a
// busy machine are noisy.
struct Start {
    time_t when = time(nullptr);
    double load = 0;
    Start() { getloadavg(&load, 1); }
};

std::string title(const Options &o, const Plan &p, const Start &start) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    char head[512];
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", localtime(&start.when));
    snprintf(head, sizeof head, "kel-bench%s on %s, %s, %ld CPUs, load average %.1f\n",
             o.quick      ? " --quick"
             : o.long_run ? " --long"
                          : "",
             host, when, sysconf(_SC_NPROCESSORS_ONLN), start.load);
    std::string t = head;
    char windows[224];
    snprintf(windows, sizeof windows,
             "windows: system calls 3 x %d poll cycles (C: and 3 x %d sweeps of 10 s), CPU 3 x "
             "%.0f s (C: %d sweeps); median of the windows, noise = their range\n",
             p.trace_cycles, p.trace_sweeps, p.cpu_window_s, p.cpu_sweeps);
    t += windows;
    t += "floors: the daemons' own poll plan (reads per cycle, sleeps per thread) at the costs "
         "measured in this run\n";
    for (State s : {State::A, State::B, State::C})
        t += std::string("  ") + state_name(s) + ": " + state_text(s) + "\n";
    return t;
}

bool gates_pass(const Report &r) {
    for (const Figure &f : r.figures())
        if (f.gated && !f.pass) return false;
    return true;
}

}  // namespace

}  // namespace bench

int main(int argc, char **argv) {
    bench::Options o;
    if (!bench::parse(argc, argv, o)) return bench::usage();
    if (vboard::sandbox_enter() < 0) {
        fprintf(stderr, "kel-bench: needs real root for namespaces: %s\n",
                vboard::sandbox_unavailable_reason());
        return 1;
    }
    bench::Plan p = bench::plan_for(o);
    bench::Start start;
    bench::Report r;
    for (bench::State s : {bench::State::A, bench::State::B, bench::State::C}) {
        fprintf(stderr, "kel-bench: state %s: %s\n", bench::state_name(s), bench::state_text(s));
        try {
            bench::run_state(s, p, r);
        } catch (const std::exception &e) {
            r.fail(std::string(bench::state_name(s)) + ": " + e.what());
        }
    }
    bench::print_table(stdout, r, bench::title(o, p, start));
    const char *mode = o.quick ? "quick" : o.long_run ? "long" : "full";
    if (!o.json.empty() && !bench::write_json(o.json, r, mode)) r.fail("cannot write " + o.json);
    if (!o.compare.empty() && !bench::compare(stdout, r, mode, o.compare))
        fprintf(stderr, "kel-bench: cannot read %s as an earlier run\n", o.compare.c_str());
    bool ok = r.failures().empty() && bench::gates_pass(r);
    printf("\n%s\n", ok ? "kel-bench: every measurement made; gated counts at their floor"
                        : "kel-bench: FAILED (see above)");
    return ok ? 0 : 1;
}
