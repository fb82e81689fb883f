// The counters and their publisher. The counting threads take the counters'
// lock for a few stores and wake the publisher; the publisher copies the
// counts under the lock and writes the file without it. Events that arrive
// while it writes are in the next copy: a burst costs a write or two.
#include "kel_irq_sys_events.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kel_irq_sys_events_json.h"
#include "kel_sys_serv_daemon.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_mutex.h"
#include "kel_sys_serv_publish.h"

namespace {

constinit kel_mutex events_lock;
pthread_cond_t events_changed = PTHREAD_COND_INITIALIZER;
kel_irq_sys_event_counts counts GUARDED_BY(events_lock) = {};
bool counts_dirty GUARDED_BY(events_lock) = false;

// Set by the start-up step before the publisher starts; read-only afterwards.
kel_irq_sys_event_origin origin = {};

// The publisher's alone (and the start-up step's, before it starts).
char text[8192];
bool publish_failing = false;

void count(kel_event_count &c, const timespec &now) REQUIRES(events_lock) {
    c.count++;
    c.last_sec = now.tv_sec;
    c.last_nsec = static_cast<int32_t>(now.tv_nsec);
    counts_dirty = true;
}

// The clock is read before the lock: a vDSO call, no system call.
template <typename Slot>
void record(Slot slot) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    events_lock.lock();
    count(slot(), now);
    events_lock.unlock();
    pthread_cond_signal(&events_changed);
}

// Writes the file; a missing directory is made again once. The first failure
// of a run of failures is logged, a success ends the run.
void publish(const kel_irq_sys_event_counts &snapshot) {
    int ret = kel_irq_sys_events_format(snapshot, origin, text, sizeof(text));
    size_t len = ret > 0 ? static_cast<size_t>(ret) : 0;
    if (ret >= 0) ret = kel_publish(KEL_IRQ_SYS_EVENTS_DIR, KEL_IRQ_SYS_EVENTS_FILE, text, len);
    if (ret < 0 && !publish_failing)
        kel_log_errno(KEL_LOG_WARN, -ret, "Failed to publish %s (%s)\n",
                      KEL_IRQ_SYS_EVENTS_DIR "/" KEL_IRQ_SYS_EVENTS_FILE);
    publish_failing = ret < 0;
}

kel_irq_sys_event_counts snapshot_take() EXCLUDES(events_lock) {
    events_lock.lock();
    while (!counts_dirty) pthread_cond_wait(&events_changed, &events_lock.native);
    counts_dirty = false;
    kel_irq_sys_event_counts snapshot = counts;
    events_lock.unlock();
    return snapshot;
}

void *publisher(void *) {
    for (;;) publish(snapshot_take());
}

}  // namespace

void kel_irq_sys_events_irq(const char *source) {
    for (int i = 0; i < KEL_IRQ_SYS_EVENTS_SRC_NUM; i++)
        if (source == kel_irq_sys_events_src_names[i])
            return record([i]() REQUIRES(events_lock) -> kel_event_count & { return counts.irq[i]; });
}

void kel_irq_sys_events_psu(int index, kel_psu_event ev) {
    if (index < 0 || index >= KEL_PSU_NUM || ev < 0 || ev >= KEL_PSU_EV_NUM) return;
    record([index, ev]() REQUIRES(events_lock) -> kel_event_count & {
        return counts.psu[index][ev];
    });
}

void kel_irq_sys_events_tray(int module, kel_tray_event ev) {
    if (module < 0 || module >= KEL_FAN_TRAY_NUM || ev < 0 || ev >= KEL_TRAY_EV_NUM) return;
    record([module, ev]() REQUIRES(events_lock) -> kel_event_count & {
        return counts.tray[module][ev];
    });
}

int kel_irq_sys_events_init() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    origin = {.pid = getpid(), .start_sec = now.tv_sec, .start_nsec = static_cast<int32_t>(now.tv_nsec)};
    events_lock.lock();
    memset(&counts, 0, sizeof(counts));
    counts_dirty = false;
    kel_irq_sys_event_counts zero = counts;
    events_lock.unlock();
    // The directory is made with the file where it is missing; one that
    // cannot be made shows as the file's failure.
    publish(zero);
    pthread_t tid;
    int ret = kel_sys_serv_rt_thread_start(&tid, publisher, nullptr);
    if (ret != 0) kel_log_errno(KEL_LOG_WARN, ret, "Failed to create pthread (%s)\n");
    return ret;
}
