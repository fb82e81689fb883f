// Start-up of kel_irq_sysd: its queues, controls, LEDs, the event counts and
// threads as steps of the daemons' one start-up sequence, then the GPE 0x01
// event loop.
#include <string.h>

#include "kel_board_paths.h"
#include "kel_irq_sys_events.h"
#include "kel_irq_sysd.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_gpe.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_main.h"

namespace {

int thread_start(pthread_t *tid, kel_irq_sys_thread_fn fn, void *arg) {
    int ret = kel_sys_serv_rt_thread_start(tid, fn, arg);
    if (ret != 0) kel_log_errno(KEL_LOG_WARN, ret, "Failed to create pthread (%s)\n");
    return ret;
}

int event_loop() {
    return kel_sys_serv_gpe_event_loop(KEL_IRQ_SYS_GPE, kel_irq_sys_dispatch, nullptr);
}

constexpr kel_sys_serv_step kSteps[] = {
    {.run = kel_irq_sys_msq_init},
    {.run = kel_irq_sys_ctrl_init},
    {.run = kel_irq_sys_led_init},
    // The counts exist, published as zero, before any thread can count.
    {.run = kel_irq_sys_events_init},
    {.run = kel_irq_sys_thread_init},
};

constexpr kel_sys_serv_daemon_def kIrqSysd = {
    .name = KEL_IRQ_SYSD_NAME,
    .lock_file = KEL_IRQ_SYSD_LOCK_FILE,
    .pid_file = KEL_IRQ_SYSD_PID_FILE,
    .terminator = kel_irq_sys_terminator,
    .steps = kSteps,
    .step_count = sizeof(kSteps) / sizeof(kSteps[0]),
    .loop = event_loop,
    .quit_claimed = kel_irq_sys_quit_claimed,
};

}  // namespace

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

// Tray LEDs 1 to 6, then the fan panel LED.
int kel_irq_sys_led_init() {
    for (const char *led : KEL_FAN_TRAY_LEDS) {
        int ret = kel_sys_serv_write(led, 0);
        if (ret < 0) return ret;
    }
    return kel_sys_serv_write(KEL_FAN_LED, 0);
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
    kel_sys_serv_main(kIrqSysd);
}
