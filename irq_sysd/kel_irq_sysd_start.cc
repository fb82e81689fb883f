// Start-up of kel_irq_sysd: scheduling, SIGTERM, queues, controls, LEDs,
// threads, then the GPE 0x01 event loop.
#include <errno.h>
#include <sched.h>
#include <semaphore.h>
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

// The handler only hands SIGTERM on; the termination sequence runs on the
// waiter thread, in ordinary thread context, also while the main thread waits
// on the acpid socket. SIGTERM stays unblocked, so the programs the fan service
// starts through the shell do not inherit a blocked SIGTERM.
sem_t sigterm_sem;

void sigterm_handler(int) {
    sem_post(&sigterm_sem);
}

void *sigterm_wait(void *) {
    while (sem_wait(&sigterm_sem) != 0) {
    }
    kel_irq_sys_terminator(SIGTERM);
}

}  // namespace

void kel_irq_sys_sched_init() {
    (void)!nice(-1);
    struct sched_param param = {};
    param.sched_priority = KEL_IRQ_SYS_PRIORITY;
    sched_setscheduler(0, SCHED_FIFO, &param);
    (void)!daemon(0, 0);
}

int kel_irq_sys_sigterm_arm() {
    if (sem_init(&sigterm_sem, 0, 0) != 0) return errno;
    struct sigaction sa = {};
    sa.sa_handler = sigterm_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGTERM, &sa, nullptr) == 0 ? 0 : errno;
}

int kel_irq_sys_sigterm_init() {
    pthread_t tid;
    return thread_start(&tid, sigterm_wait, nullptr);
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
    // Armed before the fork, so that a SIGTERM in the child's first moments is
    // kept for the waiter; threads do not survive the fork, so the waiter
    // starts after it.
    int ret = kel_irq_sys_sigterm_arm();
    kel_irq_sys_sched_init();
    kel_irq_sys_exit_claim();
    if (ret == 0) ret = kel_irq_sys_sigterm_init();
    if (ret == 0) ret = kel_irq_sys_msq_init();
    if (ret == 0) ret = kel_irq_sys_ctrl_init();
    if (ret == 0) ret = kel_irq_sys_led_init();
    if (ret == 0) ret = kel_irq_sys_thread_init();
    kel_irq_sys_exit_release();
    if (ret == 0) ret = kel_sys_serv_gpe_event_loop(KEL_IRQ_SYS_GPE, kel_irq_sys_dispatch, nullptr);
    kel_irq_sys_quit(ret);
}
