#include "noise.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// What repeated runs of an unchanged build show, by kind of figure: the
// range of comparable() over the runs as a fraction of its median, the
// largest of the kind's figures, for each mode; and the least growth that
// counts, in the figure's own unit.
struct Kind {
    const char *keys;  // fnmatch(3) pattern of the figures' keys
    double quick;      // run-to-run range / median, --quick
    double full;       // the same, the full run (and --long)
    double least;
};

// Measured with kel-bench on an unchanged build, 6 quick runs and 4 full
// ones in a row, on a 15-CPU machine that other builds and tests shared (load
// average 0.3 to 8.3). The range of each kind's busiest figure, quick / full:
//   idle system calls (ratio)      0.4 % / 0.2 %    C kel_irq_sysd, all calls
//   idle CPU (ratio)               149 % / 54 %     A board; A kel_irq_sysd
//   CPU after a module is masked    69 % / 46 %     kel_xcvr_servd
//   Rss                            8.9 % / 9.2 %    up to 148 kB
//   Pss                             55 % / 52 %     what other processes share
//   Private_Dirty                   21 % / 2.6 %
//   threads, descriptors, idle and event allocations, Rss growth: none
//   start-up allocations            27 % / 22 %     kel_irq_sysd's hwmon listings
//   access costs through the board  92 % / 53 %     syslog(3); I2C 57 % / 37 %
//   VRHOT and module interrupts     48 % / 25 %     (ratio)
//   bring-up of 32 modules         2.9 % / 0.9 %    (ratio)
//   until a stuck module is masked  73 % / 22 %     (ratio)
// Inside one run the noise (the range of its three windows) was as little as
// a quarter of these: by that alone 3 to 14 figures were worse from one of
// these runs to another; with 1.5 x these, none (nor between five later quick
// runs, whose start-up allocations moved by 32 %). The insertion figures'
// noise is the n-th of the poll cycle each phase is drawn from, and they moved
// by less; the least holds a few ms of the reset's sighting and the
// interrupt's path.
constexpr Kind kKinds[] = {
    {"*/syscalls*", 0.004, 0.002, 0.25},  // a quarter of a call per second
    {"*/sweep_syscalls", 0, 0, 0.25},     // a count per sweep
    {"*/sweep_i2c_*", 0, 0, 0},           // counts from the journal
    {"*/sweep_bus_ms", 0, 0, 0},
    {"*/inventory_*", 0, 0, 0},
    {"*/sweep_cpu_ms", 1.49, 0.54, 0},  // as idle CPU, until measured
    {"*/cpu_pct", 1.49, 0.54, 0},
    {"C/events/stuck_*cpu_pct", 0.69, 0.46, 0},
    {"*/rss_kb", 0.089, 0.092, 64},  // kB: what one page fault may map
    {"*/pss_kb", 0.55, 0.52, 64},
    {"*/dirty_kb", 0.21, 0.026, 64},
    {"*/rss_growth_*", 0, 0, 64},
    {"*/threads", 0, 0, 0},
    {"*/fds", 0, 0, 0},
    {"*/alloc_startup", 0.27, 0.22, 0},
    {"*/alloc_*", 0, 0, 0},
    {"*/board/*_us", 0.92, 0.53, 0},
    {"C/events/*_interrupt_ms", 0.48, 0.25, 0},
    {"C/events/bringup_ms", 0.029, 0.009, 0},
    {"C/events/stuck_masked_ms", 0.73, 0.22, 0},
    {"C/events/insert_irq*", 0, 0, 10},  // ms
};

// A figure grows beyond the noise when it grows by more than this many times
// its kind's run-to-run range: a range seen over a few runs, on a machine as
// busy as it was then.
constexpr double kRanges = 1.5;
// Every figure: at least 1 % of its value; a figure of no kind measured once
// (no noise of its own), 10 %.
constexpr double kLeastShare = 0.01;
constexpr double kOnceShare = 0.10;

const Kind *kind_of(const std::string &key) {
    for (const Kind &k : kKinds)
        if (fnmatch(k.keys, key.c_str(), 0) == 0) return &k;
    return nullptr;
}

double or_zero(double v) {
    return std::isfinite(v) ? v : 0;
}

double per_floor(double v, double floor) {
    return floor > 0 ? v / floor : v;
}

}  // namespace

double comparable(double measured, double floor) {
    return per_floor(measured, floor);
}

double allowed_growth(const Figure &now, const std::string &now_mode, const Earlier &before,
                      const std::string &before_mode) {
    double old_v = std::fabs(or_zero(comparable(before.measured, before.floor)));
    double in_run = std::max(per_floor(or_zero(now.noise), now.floor),
                             per_floor(or_zero(before.noise), before.floor));
    const Kind *k = kind_of(now.key);
    if (k == nullptr)
        return std::max(in_run, (std::isnan(now.noise) ? kOnceShare : kLeastShare) * old_v);
    bool quick = now_mode == "quick" || before_mode == "quick";
    double runs = kRanges * (quick ? k->quick : k->full) * old_v;
    return std::max({in_run, runs, kLeastShare * old_v, per_floor(k->least, now.floor)});
}

}  // namespace bench
