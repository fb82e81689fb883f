#include "kel_xcvr_guard.h"

#include <time.h>

#include <atomic>

#include "kel_xcvr_servd.h"

namespace {

constexpr int64_t kWindowNs = 1000 * 1000 * 1000;

struct idle_rounds {
    int64_t since_ns;  // start of the counting window
    int count;
};

idle_rounds rounds[XCVRIRQ_DATA_NUM];

// A held port's schedule; the wait is 0 until the port was first held.
struct retry {
    int64_t at = 0;     // when the retry is due
    int64_t wait = 0;   // the wait that scheduled it
    int64_t tried = 0;  // when the port was let through on trial
    bool defer = false;  // a deferred re-init, not a stuck module
};

retry retries[XCVRIRQ_DATA_NUM] GUARDED_BY(kel_xcvr_data_lock);
// Read by the main thread without the lock, written under it.
std::atomic<uint32_t> on_trial{0};
// Not-ready rounds in a row: counted by the main thread, forgotten by either.
std::atomic<int> not_ready[XCVRIRQ_DATA_NUM];

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kWindowNs + ts.tv_nsec;
}

uint32_t port_bit(int row) {
    return 1u << row;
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
        if ((bmap & port_bit(i)) != 0) rounds[i] = {};
}

bool kel_xcvr_on_trial(int row) {
    return (on_trial.load() & port_bit(row)) != 0;
}

void kel_xcvr_held_schedule(uint32_t bmap, int64_t now) {
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++) {
        if ((bmap & port_bit(i)) == 0) continue;
        retry &r = retries[i];
        bool relapse = (on_trial.load() & port_bit(i)) != 0;
        r.defer = false;
        if (r.wait == 0 || !relapse)
            r.wait = KEL_XCVR_RETRY_FIRST_S;
        else
            r.wait = r.wait * 2 < KEL_XCVR_RETRY_MAX_S ? r.wait * 2 : KEL_XCVR_RETRY_MAX_S;
        r.at = now + r.wait;
        on_trial.fetch_and(~port_bit(i));
    }
}

uint32_t kel_xcvr_held_due(uint32_t held, int64_t now) {
    uint32_t due = 0, trial = 0;
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++) {
        if ((held & port_bit(i)) == 0 || retries[i].wait == 0 || now < retries[i].at) continue;
        retries[i].tried = now;
        due |= port_bit(i);
        if (!retries[i].defer) trial |= port_bit(i);
    }
    on_trial.fetch_or(trial);
    return due;
}

uint32_t kel_xcvr_trial_passed(uint32_t held, int64_t now) {
    uint32_t passed = 0, trial = on_trial.load() & ~held;
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++) {
        if ((trial & port_bit(i)) == 0 || now - retries[i].tried < KEL_XCVR_RECOVERED_S) continue;
        retries[i] = {};
        passed |= port_bit(i);
    }
    on_trial.fetch_and(~passed);
    return passed;
}

void kel_xcvr_held_forget(uint32_t bmap) {
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++)
        if ((bmap & port_bit(i)) != 0) retries[i] = {};
    on_trial.fetch_and(~bmap);
}

int kel_xcvr_not_ready_round(int row) {
    return ++not_ready[row];
}

int kel_xcvr_not_ready_count(int row) {
    return not_ready[row].load();
}

void kel_xcvr_not_ready_forget(uint32_t bmap) {
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++)
        if ((bmap & port_bit(i)) != 0) not_ready[i] = 0;
}

void kel_xcvr_defer_schedule(uint32_t bmap, int64_t now) {
    for (int i = 0; i < XCVRIRQ_DATA_NUM; i++) {
        if ((bmap & port_bit(i)) == 0) continue;
        retry &r = retries[i];
        if (!r.defer || r.wait == 0)
            r.wait = KEL_XCVR_DEFER_FIRST_S;
        else
            r.wait = r.wait * 2 < KEL_XCVR_DEFER_MAX_S ? r.wait * 2 : KEL_XCVR_DEFER_MAX_S;
        r.defer = true;
        r.at = now + r.wait;
        on_trial.fetch_and(~port_bit(i));
    }
}

int64_t kel_xcvr_now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}
