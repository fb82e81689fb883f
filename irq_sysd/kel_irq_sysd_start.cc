// Start-up of kel_irq_sysd: scheduling, SIGTERM, queues, controls, LEDs,
// threads, then the GPE 0x01 event loop.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "kel_irq_sysd.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_gpe.h"

namespace {

constexpr int kWarn = LOG_USER | LOG_WARNING;

// Detached: threads are never joined. Every thread asks for SCHED_FIFO 90 itself
// rather than inheriting whatever the creator runs at.
int thread_start(pthread_t *tid, kel_irq_sys_thread_fn fn, void *arg) {
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) return ret;
    struct sched_param param = {};
    param.sched_priority = KEL_IRQ_SYS_PRIORITY;
    ret = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (ret == 0) ret = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (ret == 0) ret = pthread_attr_setschedparam(&attr, &param);
    if (ret == 0) ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (ret == 0) ret = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        syslog(kWarn, "Failed to create pthread (%s)\n", strerror(ret));
        return ret;
    }
    *tid = t;
    return 0;
}

// SIGTERM is blocked in every thread and taken by the waiter, so the
// termination sequence runs in ordinary thread context, also while the main
// thread waits on the acpid socket. A thread that unblocks it for a moment (the
// fan service while it runs the fan-control script, which must start with
// SIGTERM unblocked) gets the handler, which hands the signal to the waiter.
pthread_t sigterm_waiter;

void sigterm_forward(int) {
    pthread_kill(sigterm_waiter, SIGTERM);
}

void *sigterm_wait(void *) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    kel_irq_sys_terminator(signo);
}

}  // namespace

void kel_irq_sys_sched_init() {
    (void)!nice(-1);
    struct sched_param param = {};
    param.sched_priority = KEL_IRQ_SYS_PRIORITY;
    sched_setscheduler(0, SCHED_FIFO, &param);
    (void)!daemon(0, 0);
}

int kel_irq_sys_sigterm_block() {
    struct sigaction sa = {};
    sa.sa_handler = sigterm_forward;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0) return errno;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int kel_irq_sys_sigterm_init() {
    return thread_start(&sigterm_waiter, sigterm_wait, nullptr);
}

int kel_irq_sys_msq_init() {
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        kel_sys_serv_item &row = kel_sys_serv_data[i];
        if (row.msq_name == nullptr) continue;
        int ret = kel_irq_sys_msq_create(row.msq_name, &row.msq_id);
        if (ret < 0) return ret;
    }
    return 0;
}

int kel_irq_sys_ctrl_init() {
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        const kel_sys_serv_item &row = kel_sys_serv_data[i];
        int ret = kel_sys_serv_write(row.intr_mask_path, row.intr_mask_init);
        if (ret < 0) return ret;
    }
    return 0;
}

int kel_irq_sys_led_init() {
    for (const char *led : kel_irq_sys_fan_leds) {
        int ret = kel_sys_serv_write(led, 0);
        if (ret < 0) return ret;
    }
    return 0;
}

int kel_irq_sys_thread_init() {
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        kel_sys_serv_item &row = kel_sys_serv_data[i];
        void *arg = const_cast<char *>(row.msq_name);
        int ret = 0;
        if (row.servd != nullptr) ret = thread_start(&row.servd_tid, row.servd, arg);
        if (ret == 0 && row.polld != nullptr) ret = thread_start(&row.polld_tid, row.polld, arg);
        if (ret != 0) return ret;
    }
    return 0;
}

void kel_irq_sys_main() {
    // Blocked before the fork, so that a SIGTERM in the child's first moments
    // stays pending for the waiter; threads do not survive the fork, so the
    // waiter starts after it.
    int ret = kel_irq_sys_sigterm_block();
    kel_irq_sys_sched_init();
    kel_irq_sys_exit_claim();
    if (ret == 0) ret = kel_irq_sys_sigterm_init();
    if (ret == 0) ret = kel_irq_sys_msq_init();
    if (ret == 0) ret = kel_irq_sys_ctrl_init();
    if (ret == 0) ret = kel_irq_sys_led_init();
    if (ret == 0) ret = kel_irq_sys_thread_init();
    // A failed start-up quits before a SIGTERM that came meanwhile can run the
    // terminator; a successful one lets it run now.
    if (ret != 0) kel_irq_sys_quit_claimed(ret);
    kel_irq_sys_exit_release();
    kel_irq_sys_quit(kel_sys_serv_gpe_event_loop(KEL_IRQ_SYS_GPE, kel_irq_sys_dispatch, nullptr));
}
