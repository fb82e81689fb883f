#include "kel_xcvr_guard.h"

#include <time.h>

#include "kel_xcvr_servd.h"

namespace {

constexpr int64_t kWindowNs = 1000 * 1000 * 1000;

struct idle_rounds {
    int64_t since_ns;  // start of the counting window
    int count;
};

idle_rounds rounds[XCVRIRQ_DATA_NUM];

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kWindowNs + ts.tv_nsec;
}

}  // namespace

bool kel_xcvr_idle_round(int row) {
    idle_rounds &r = rounds[row];
    int64_t now = now_ns();
    if (r.count == 0 || now - r.since_ns >= kWindowNs) {
        r.since_ns = now;
        r.count = 0;
    }
    return ++r.count > KEL_XCVR_IDLE_ROUNDS_MAX;
}

void kel_xcvr_idle_forget(uint32_t bmap) {
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++)
        if ((bmap & (1u << i)) != 0) rounds[i] = {};
}
