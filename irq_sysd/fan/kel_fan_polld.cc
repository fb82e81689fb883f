#include "kel_fan_polld.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "kel_fan_serv_data.h"
#include "kel_fan_serv_led.h"
#include "kel_fan_servd.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_msq.h"

namespace {

bool occupied(int32_t present, unsigned m) {
    return (present & (1 << m)) == 0;
}

// True when either fan of the module reports exactly 1; the second fan is not
// read once the first does.
int module_fault_get(unsigned m, bool *faulty) {
    for (unsigned fan = kel_fan_first_row(m); fan < kel_fan_first_row(m + 1); fan++) {
        int32_t value;
        int ret = kel_fan_serv_fan_intr_get(fan, &value);
        if (ret < 0) return ret;
        if (value == 1) {
            *faulty = true;
            return 0;
        }
    }
    *faulty = false;
    return 0;
}

void post(const char *msq_name, mqd_t mqd, uint8_t type, unsigned m, int32_t value) {
    kel_serv_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.source = msq_name;
    msg.index = static_cast<int32_t>(m);
    msg.value = value;
    kel_fan_poll_msq_send(&msg, mqd);
}

void present_post(const char *msq_name, mqd_t mqd, unsigned m) {
    int32_t type;
    if (kel_fan_serv_module_type_get(m, &type) < 0) return;
    post(msq_name, mqd, MSG_FAN_PRESENT, m, type);
}

// A new module runs at full drive and is reported at once, then held back for
// two cycles while its fans spin up; from then on it is reported every cycle.
void inserted_handle(const char *msq_name, mqd_t mqd, unsigned m) {
    int32_t retry;
    kel_fan_serv_cache_module_cache_retry_get(m, &retry);
    uint32_t r = static_cast<uint32_t>(retry);
    if (r == 0) {
        if (kel_fan_poll_module_fault_reset(m) < 0) return;
        kel_fan_serv_cache_module_cache_retry_set(m, 1);
        present_post(msq_name, mqd, m);
    } else if (r < KEL_FAN_POLL_HOLD_CYCLES) {
        kel_fan_serv_cache_module_cache_retry_set(m, retry + 1);
    } else {
        present_post(msq_name, mqd, m);
    }
}

// The count as it stood before this cycle's insert handling advanced it: a
// module's fault reports are held back for its first three cycles, the third
// one included.
void faulty_handle(const char *msq_name, mqd_t mqd, unsigned m, int32_t retry) {
    if (static_cast<uint32_t>(retry) >= KEL_FAN_POLL_HOLD_CYCLES)
        post(msq_name, mqd, MSG_INTR, m, 0);
}

}  // namespace

int kel_fan_poll_init(const char *msq_name, mqd_t *mqd) {
    return kel_fan_poll_msq_open(msq_name, mqd);
}

int kel_fan_poll_msq_send(const kel_serv_msg *msg, mqd_t mqd) {
    // The poll thread's messages carry the queue name as their source.
    return kel_sys_serv_msq_send(mqd, msg->source, msg, sizeof(*msg));
}

int kel_fan_poll_detect_module_status(uint32_t *insert, uint32_t *remove, uint32_t *fault) {
    int32_t status[KEL_FAN_MODULE_NUM];
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        int32_t type;
        kel_fan_serv_cache_module_cache_get(m, &status[m], &type);
    }
    int32_t present;
    int ret = kel_fan_serv_fan_present_get(&present);
    if (ret < 0) return ret;
    bool faulty[KEL_FAN_MODULE_NUM];
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if ((ret = module_fault_get(m, &faulty[m])) < 0) return ret;
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (occupied(present, m) &&
            (status[m] == FAN_STATUS_INIT || status[m] == FAN_STATUS_INSERTED ||
             status[m] == FAN_STATUS_NON_PRESENT))
            *insert |= 1u << m;
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (!occupied(present, m) &&
            (status[m] == FAN_STATUS_PRESENT || status[m] == FAN_STATUS_INIT ||
             status[m] == FAN_STATUS_FAULT))
            *remove |= 1u << m;
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (faulty[m] && (status[m] == FAN_STATUS_PRESENT || status[m] == FAN_STATUS_INSERTED))
            *fault |= 1u << m;
    return 0;
}

int kel_fan_poll_module_fault_reset(unsigned module) {
    return kel_fan_serv_fan_pwm_set(module, KEL_FAN_PWM_FULL);
}

void kel_fan_poll_cycle(const char *msq_name, mqd_t mqd) {
    uint32_t insert = 0, remove = 0, fault = 0;
    if (kel_fan_poll_detect_module_status(&insert, &remove, &fault) < 0) return;
    // Fault reports go by the counts as the cycle found them.
    int32_t held[KEL_FAN_MODULE_NUM] = {};
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (fault & (1u << m)) kel_fan_serv_cache_module_cache_retry_get(m, &held[m]);
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (insert & (1u << m)) inserted_handle(msq_name, mqd, m);
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (remove & (1u << m)) post(msq_name, mqd, MSG_FAN_NON_PRESENT, m, 0);
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (fault & (1u << m)) faulty_handle(msq_name, mqd, m, held[m]);
}

void *kel_fan_polld(void *arg) {
    const char *msq_name = static_cast<const char *>(arg);
    mqd_t mqd;
    if (kel_fan_poll_init(msq_name, &mqd) < 0) pthread_exit(nullptr);
    while (kel_fan_init_done.load(std::memory_order_acquire) == 0) sleep(1);
    for (;;) {
        kel_fan_poll_cycle(msq_name, mqd);
        sleep(1);
    }
}
