#include "kel_irq_sysd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "kel_board_paths.h"
#include "kel_cpu_temp_servd.h"
#include "kel_fan_servd.h"
#include "kel_irq_sys_events.h"
#include "kel_pcie_servd.h"
#include "kel_psu_servd.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_daemon.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_msq.h"
#include "kel_sys_temp_servd.h"
#include "kel_usb_servd.h"
#include "kel_vrhot_servd.h"

namespace {

constexpr mqd_t kNoMsq = static_cast<mqd_t>(-1);

}  // namespace

// One row per interrupt source, in the order the dispatch visits them. PS2
// shares PS1's queue and service; its poll is PS1's too.
kel_sys_serv_item kel_sys_serv_data[] = {
    {.name = KEL_SERV_SRC_VRHOT,
     .intr_path = KEL_VRHOT_IRQ,
     .intr_mask_path = KEL_VRHOT_IRQ_EN,
     .msq_name = "/sys_vrhot_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_vrhot_servd,
     .polld = nullptr,
     .intr_mask_init = 1},
    {.name = KEL_SERV_SRC_CPU_TEMP,
     .intr_path = KEL_CPU_THERMTRIP_IRQ,
     .intr_mask_path = KEL_CPU_THERMTRIP_IRQ_EN,
     .msq_name = "/sys_isr_cpu_thermtrip_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_cpu_temp_servd,
     .polld = nullptr,
     .intr_mask_init = 1},
    {.name = KEL_SERV_SRC_SYS_TEMP,
     .intr_path = KEL_TEMP_ALERT_IRQ,
     .intr_mask_path = KEL_TEMP_ALERT_IRQ_EN,
     .msq_name = "/sys_temp_alert_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_sys_temp_servd,
     .polld = nullptr,
     .intr_mask_init = 1},
    {.name = KEL_SERV_SRC_PS1,
     .intr_path = KEL_PS1_INT,
     .intr_mask_path = KEL_PS1_INT_MSK,
     .msq_name = "/sys_psu_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_psu_servd,
     .polld = kel_psu_polld,
     .intr_mask_init = 0},
    {.name = KEL_SERV_SRC_PS2,
     .intr_path = KEL_PS2_INT,
     .intr_mask_path = KEL_PS2_INT_MSK,
     .msq_name = "/sys_psu_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = nullptr,
     .polld = nullptr,
     .intr_mask_init = 0},
    {.name = KEL_SERV_SRC_USB,
     .intr_path = KEL_USB_FAULT,
     .intr_mask_path = KEL_USB_FAULT_MSK,
     .msq_name = "/sys_usb_fault_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_usb_servd,
     .polld = nullptr,
     .intr_mask_init = 1},
    {.name = KEL_SERV_SRC_PCIE,
     .intr_path = KEL_PCIE_INT,
     .intr_mask_path = KEL_PCIE_INT_MSK,
     .msq_name = "/sys_pcie_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_pcie_servd,
     .polld = nullptr,
     .intr_mask_init = 0},
    {.name = KEL_SERV_SRC_FAN,
     .intr_path = KEL_FAN_ALERT_INT,
     .intr_mask_path = KEL_FAN_ALERT_INT_MSK,
     .msq_name = "/sys_fan_alert_mq",
     .msq_id = kNoMsq,
     .isr = kel_irq_sys_isr,
     .servd = kel_fan_servd,
     .polld = kel_fan_polld,
     .intr_mask_init = 0},
};
int32_t kel_sys_serv_data_num = sizeof(kel_sys_serv_data) / sizeof(kel_sys_serv_data[0]);

int kel_irq_sys_msq_create(const char *msq_name, mqd_t *msq_id) {
    // Rows sharing a queue share the descriptor of the first of them.
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        const kel_sys_serv_item &row = kel_sys_serv_data[i];
        if (row.msq_name != nullptr && strcmp(row.msq_name, msq_name) == 0 &&
            row.msq_id != kNoMsq) {
            *msq_id = row.msq_id;
            return 0;
        }
    }
    return kel_sys_serv_msq_create(msq_name, O_WRONLY | O_NONBLOCK, KEL_SERV_MSG_SIZE, msq_id);
}

int kel_irq_sys_isr(const char *name, const char *msq_name, mqd_t msq_id) {
    kel_serv_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MSG_INTR;
    msg.source = name;
    return kel_sys_serv_msq_send(msq_id, msq_name, &msg, sizeof(msg));
}

int kel_irq_sys_dispatch(const char *, void *) {
    bool found = false;
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        const kel_sys_serv_item &row = kel_sys_serv_data[i];
        int32_t status = 0;
        int ret = kel_sys_serv_hex_read(row.intr_path, &status);
        if (ret < 0) return ret;
        if (status != 0) continue;
        ret = kel_sys_serv_write(row.intr_mask_path, 0);
        if (ret < 0) return ret;
        syslog(KEL_LOG_DEBUG, "%s interrupt arrivals\n", row.name);
        row.isr(row.name, row.msq_name, row.msq_id);
        kel_irq_sys_events_irq(row.name);
        found = true;
    }
    if (!found) syslog(KEL_LOG_WARN, "Receive an unknown interrupt from system interrput\n");
    return 0;
}

void kel_irq_sys_terminator(int) {
    kel_sys_serv_exit_claim();
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        const kel_sys_serv_item &row = kel_sys_serv_data[i];
        kel_sys_serv_write(row.intr_mask_path, 0);
        if (row.msq_name != nullptr) kel_sys_serv_msq_remove(row.msq_name);
    }
    kel_sys_serv_pid_remove();
    syslog(KEL_LOG_DEBUG, "Terminate %s\n", KEL_IRQ_SYSD_NAME);
    exit(0);
}

void kel_irq_sys_quit_claimed(int code) {
    kel_sys_serv_pid_remove();
    syslog(KEL_LOG_DEBUG, "Quit daemon %s\n", KEL_IRQ_SYSD_NAME);
    exit(code);
}
