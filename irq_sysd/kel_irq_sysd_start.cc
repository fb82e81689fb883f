// Start-up of kel_irq_sysd: scheduling, SIGTERM, queues, controls, LEDs,
// threads, then the GPE 0x01 event loop.
#include <string.h>
#include <syslog.h>

#include "kel_irq_sysd.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_daemon.h"
#include "kel_sys_serv_gpe.h"

namespace {

// The result of a thread start, its failure logged.
int thread_started(int ret) {
    if (ret != 0) syslog(LOG_USER | LOG_WARNING, "Failed to create pthread (%s)\n", strerror(ret));
    return ret;
}

int thread_start(pthread_t *tid, kel_irq_sys_thread_fn fn, void *arg) {
    return thread_started(kel_sys_serv_rt_thread_start(tid, fn, arg));
}

}  // namespace

int kel_irq_sys_sigterm_init() {
    return thread_started(kel_sys_serv_sigterm_start(kel_irq_sys_terminator));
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
    // stays pending for the waiter, which starts after it.
    int ret = kel_sys_serv_sigterm_block();
    kel_sys_serv_process_setup();
    kel_sys_serv_exit_claim();
    if (ret == 0) ret = kel_irq_sys_sigterm_init();
    if (ret == 0) ret = kel_irq_sys_msq_init();
    if (ret == 0) ret = kel_irq_sys_ctrl_init();
    if (ret == 0) ret = kel_irq_sys_led_init();
    if (ret == 0) ret = kel_irq_sys_thread_init();
    // A failed start-up quits before a SIGTERM that came meanwhile can run the
    // terminator; a successful one lets it run now.
    if (ret != 0) kel_irq_sys_quit_claimed(ret);
    kel_sys_serv_ready(KEL_IRQ_SYSD_PID_FILE);
    kel_sys_serv_exit_release();
    kel_irq_sys_quit(kel_sys_serv_gpe_event_loop(KEL_IRQ_SYS_GPE, kel_irq_sys_dispatch, nullptr));
}
