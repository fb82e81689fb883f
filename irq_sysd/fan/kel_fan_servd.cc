#include "kel_fan_servd.h"

#include <errno.h>
#include <mqueue.h>
#include <pthread.h>
#include <string.h>
#include <syslog.h>

#include <iterator>

#include "kel_fan_serv_data.h"
#include "kel_fan_serv_init.h"
#include "kel_fan_serv_led.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_msq.h"

namespace {

constexpr int kFailedRpm = 480;  // what the controller reports for a stalled rotor

void fan_present_handle(unsigned m, int type) {
    int32_t status, cached_type;
    kel_fan_serv_cache_module_cache_get(m, &status, &cached_type);
    bool found = status == FAN_STATUS_INIT || status == FAN_STATUS_NON_PRESENT;
    if (!found && status != FAN_STATUS_INSERTED) return;
    // A module just found has not had its fans tested yet.
    int32_t verdict = FAN_STATUS_FAULT;
    if (!found && kel_fan_serv_fan_failed_datect(m, &verdict) < 0) return;
    if (verdict == FAN_STATUS_FAULT) {
        kel_fan_serv_cache_update(m, FAN_STATUS_INSERTED, type);
    } else {
        kel_fan_serv_cause_log(m, FAN_STATUS_PRESENT);
        kel_fan_serv_cache_airflow_module_panel_led_update(m, FAN_STATUS_PRESENT, type);
    }
    if (found && kel_fan_serv_board_type_comp(type) != 0)
        syslog(KEL_LOG_WARN, "The fan module %u type was wrong\n", m + 1);
}

void fan_non_present_handle(unsigned m) {
    int32_t status, cached_type;
    kel_fan_serv_cache_module_cache_get(m, &status, &cached_type);
    if (status == FAN_STATUS_NON_PRESENT) return;
    kel_fan_serv_cache_module_cache_retry_set(m, 0);
    // A tray empty since start is not news.
    if (status != FAN_STATUS_INIT) kel_fan_serv_cause_log(m, FAN_STATUS_NON_PRESENT);
    kel_fan_serv_cache_airflow_module_panel_led_update(m, FAN_STATUS_NON_PRESENT, -1);
}

void fan_fault_handle(unsigned m) {
    kel_fan_serv_cause_log(m, FAN_STATUS_FAULT);
    kel_fan_serv_cache_airflow_module_panel_led_update(m, FAN_STATUS_FAULT, -1);
}

[[noreturn]] void servd_exit() {
    pthread_exit(nullptr);
}

}  // namespace

int kel_fan_serv_fan_failed_datect(unsigned module, int32_t *verdict) {
    int32_t value;
    for (unsigned fan = kel_fan_first_row(module); fan < kel_fan_first_row(module + 1); fan++) {
        int ret = kel_fan_serv_fan_intr_get(fan, &value);
        if (ret < 0) return ret;
        if (value != 0) {
            *verdict = FAN_STATUS_FAULT;
            return 0;
        }
    }
    for (unsigned fan = kel_fan_first_row(module); fan < kel_fan_first_row(module + 1); fan++) {
        int ret = kel_fan_serv_fan_input_get(fan, &value);
        if (ret < 0) return ret;
        if (value == kFailedRpm) {
            *verdict = FAN_STATUS_FAULT;
            return 0;
        }
    }
    *verdict = FAN_STATUS_PRESENT;
    return 0;
}

void kel_fan_serv_cause_log(unsigned module, int cause) {
    switch (cause) {
        case FAN_STATUS_NON_PRESENT:
            syslog(KEL_LOG_DEBUG, "The fan module %u was non present\n", module + 1);
            break;
        case FAN_STATUS_FAULT:
            syslog(KEL_LOG_WARN, "The fan module %u was fault\n", module + 1);
            break;
        case FAN_STATUS_PRESENT:
            syslog(KEL_LOG_DEBUG, "The fan module %u was present\n", module + 1);
            break;
        default:
            syslog(KEL_LOG_WARN, "LOG error, unknown fan_cause in fan module %u\n", module + 1);
            break;
    }
}

void kel_fan_serv_msg_handle(const kel_serv_msg &msg, const char *msq_name) {
    // The poll thread's records carry the queue name, the very pointer this
    // thread got; the interrupt dispatch's name the source, FAN, and no module.
    const char *const senders[] = {msq_name, KEL_SERV_SRC_FAN};
    const char *sender = kel_serv_msg_source(msg, senders, std::size(senders));
    if (msg.type == MSG_INTR && sender == KEL_SERV_SRC_FAN) {
        syslog(KEL_LOG_DEBUG, "%s interrupt has handled\n", sender);
        return;
    }
    bool known =
        msg.type == MSG_FAN_PRESENT || msg.type == MSG_FAN_NON_PRESENT || msg.type == MSG_INTR;
    if (sender != msq_name || !known || msg.index < 0 || msg.index >= KEL_FAN_MODULE_NUM) {
        syslog(KEL_LOG_WARN, "Receive an unknown message %d from %s\n", msg.type, msq_name);
        return;
    }
    unsigned m = static_cast<unsigned>(msg.index);
    if (msg.type == MSG_FAN_PRESENT)
        fan_present_handle(m, msg.value);
    else if (msg.type == MSG_FAN_NON_PRESENT)
        fan_non_present_handle(m);
    else
        fan_fault_handle(m);
}

void *kel_fan_servd(void *arg) {
    const char *msq_name = static_cast<const char *>(arg);
    mqd_t mqd;
    if (kel_fan_serv_init(msq_name, &mqd) < 0) servd_exit();
    for (;;) {
        kel_serv_msg msg;
        if (kel_sys_serv_msq_receive(mqd, msq_name, &msg, sizeof(msg)) < 0) servd_exit();
        kel_fan_serv_msg_handle(msg, msq_name);
    }
}
