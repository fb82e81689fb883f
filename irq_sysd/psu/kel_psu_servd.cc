// PSU service thread: initialises the PSU subsystem, then turns every message of
// "/sys_psu_mq" into cache changes, log lines and power LED writes. It is the
// only writer of the PSU caches.
#include "kel_psu_servd.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <syslog.h>

#include <iterator>

#include "kel_board_paths.h"
#include "kel_psu_serv.h"
#include "kel_serv_msg.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_msq.h"

namespace {


bool powered_status(int32_t status) {
    return status == PSU_ST_NORMAL || status == PSU_ST_FAULT;
}

// Bring a powered PSU into service: plug in its driver once, identify it, store it.
void power_on_handle(int index) {
    if (kel_psu_driver_init[index] == 0 && kel_psu_serv_driver_plugin(index) < 0) return;
    int32_t type = 0;
    if (kel_psu_serv_type_get(index, &type) < 0) return;
    int32_t next = PSU_ST_NORMAL;
    kel_psu_serv_psu_fault_datect(index, &next);
    if (next == PSU_ST_FAULT) {
        kel_psu_serv_cache_update(static_cast<unsigned>(index), PSU_ST_NORMAL, type);
        kel_psu_serv_type_log(static_cast<unsigned>(index), type);
        return;
    }
    kel_psu_serv_cause_log(static_cast<unsigned>(index), PSU_CAUSE_POWER_ON);
    kel_psu_serv_type_log(static_cast<unsigned>(index), type);
    kel_psu_serv_cache_power_led_update(index, PSU_ST_NORMAL, type);
}

void present_handle(int index) {
    int32_t word = 0;
    if (kel_psu_serv_power_status_get(&word) < 0) return;
    if (kel_psu_serv_bit_set(word, kel_psu_serv_data[index].power_fail_bit)) {
        kel_psu_serv_cause_log(static_cast<unsigned>(index), PSU_CAUSE_NO_POWER);
        kel_psu_serv_cache_power_led_update(index, PSU_ST_NO_POWER, -1);
        return;
    }
    power_on_handle(index);
}

void non_present_handle(int index) {
    kel_psu_serv_intr_cache_clear(static_cast<unsigned>(index));
    kel_psu_serv_cause_log(static_cast<unsigned>(index), PSU_CAUSE_NON_PRESENT);
    kel_psu_serv_cache_power_led_update(index, PSU_ST_NON_PRESENT, -1);
}

void item_fault_handle(int index, int item) {
    kel_psu_serv_intr_cache_update(static_cast<unsigned>(index), static_cast<unsigned>(item), 1);
    kel_psu_serv_intr_log(static_cast<unsigned>(index), static_cast<unsigned>(item));
    kel_psu_serv_cache_power_led_update(index, PSU_ST_FAULT, -1);
}

void item_recovery_handle(int index, int item) {
    kel_psu_serv_intr_cache_update(static_cast<unsigned>(index), static_cast<unsigned>(item), 0);
    kel_psu_serv_intr_recovery_log(static_cast<unsigned>(index), static_cast<unsigned>(item));
    int32_t next = PSU_ST_NORMAL;
    kel_psu_serv_psu_fault_datect(index, &next);
    if (next == PSU_ST_FAULT)
        kel_psu_serv_cache_power_led_update(index, PSU_ST_FAULT, -1);
    else
        power_on_handle(index);
}

bool fields_valid(const kel_serv_msg &msg) {
    if (msg.index < 0 || msg.index >= PSU_NUM) return false;
    if (msg.type != MSG_INTR && msg.type != MSG_INTR_RECOVERY) return true;
    return msg.item >= 0 && msg.item < PSU_ITEM_NUM;
}

}  // namespace

void kel_psu_serv_msg_handle(const kel_serv_msg &msg, const char *msq_name) {
    // The poll thread's records carry the queue name, the very pointer this
    // thread got; the interrupt dispatch's name the source, PS1 or PS2, and no
    // PSU item of their own.
    const char *const senders[] = {msq_name, KEL_SERV_SRC_PS1, KEL_SERV_SRC_PS2};
    const char *sender = kel_serv_msg_source(msg, senders, std::size(senders));
    if (msg.type == MSG_INTR && sender != nullptr && sender != msq_name) {
        syslog(KEL_LOG_DEBUG, "%s interrupt has handled\n", sender);
        return;
    }
    bool known =
        msg.type == MSG_INTR || (msg.type >= MSG_PSU_PRESENT && msg.type <= MSG_INTR_RECOVERY);
    if (sender != msq_name || !known || !fields_valid(msg)) {
        syslog(KEL_LOG_WARN, "Receive an unknown message %d from %s\n", msg.type, msq_name);
        return;
    }
    switch (msg.type) {
        case MSG_INTR:
            item_fault_handle(msg.index, msg.item);
            break;
        case MSG_PSU_PRESENT:
            present_handle(msg.index);
            break;
        case MSG_PSU_NON_PRESENT:
            non_present_handle(msg.index);
            break;
        case MSG_PSU_POWER_ON:
            power_on_handle(msg.index);
            break;
        default:
            item_recovery_handle(msg.index, msg.item);
            break;
    }
}

int kel_psu_serv_init(const char *msq_name, mqd_t *mqd) {
    int ret = kel_psu_serv_driver_init();
    if (ret < 0) return ret;
    int32_t board_type = 0;
    ret = kel_psu_serv_board_type_get(&board_type);
    if (ret < 0) return ret;
    kel_psu_board_type = board_type;
    kel_psu_serv_cache_init();
    mqd_t q = static_cast<mqd_t>(-1);
    ret = kel_sys_serv_msq_open(msq_name, &q);
    if (ret < 0) return ret;
    ret = kel_psu_serv_mutex_init();
    if (ret < 0) {
        mq_close(q);
        return ret;
    }
    *mqd = q;
    kel_psu_init_done.store(1, std::memory_order_release);
    return 0;
}

void kel_psu_serv_psu_fault_datect(int index, int32_t *next) {
    int32_t cache[PSU_POS_NUM];
    kel_psu_serv_intr_cache_get(cache);
    *next = PSU_ST_NORMAL;
    for (int item = 0; item < PSU_ITEM_NUM; item++)
        if (cache[index * PSU_ITEM_NUM + item] == 1) *next = PSU_ST_FAULT;
}

int kel_psu_serv_power_led_by_cache_get() {
    int32_t status[PSU_NUM];
    int32_t type[PSU_NUM];
    for (unsigned i = 0; i < PSU_NUM; i++) kel_psu_serv_cache_get(i, &status[i], &type[i]);
    if (!powered_status(status[0]) && !powered_status(status[1])) return PSU_LED_NONE;
    // A slot counts with the type it last had, powered or not.
    for (int i = 0; i < PSU_NUM; i++)
        if (status[i] == PSU_ST_FAULT || type[i] != kel_psu_board_type) return PSU_LED_FAULT;
    return PSU_LED_GOOD;
}

namespace {
// The value last written to the power LED, whether or not the write succeeded;
// PSU_LED_NONE before the first write. Only the service thread writes the LED.
int32_t power_led_written = PSU_LED_NONE;
}  // namespace

// Writes the LED when the state the caches give changes, and also when it
// differs from the value last written: a PSU that regained power while an item
// was still recorded returns to normal without an LED update, and the LED would
// otherwise keep showing the fault after that item recovers. A failed write is
// not retried until the state changes again: the attempt counts as written.
int kel_psu_serv_cache_power_led_update(int index, int32_t status, int32_t type) {
    int before = kel_psu_serv_power_led_by_cache_get();
    kel_psu_serv_cache_update(static_cast<unsigned>(index), status, type);
    int after = kel_psu_serv_power_led_by_cache_get();
    if (after == before && (after == PSU_LED_NONE || after == power_led_written)) return 0;
    if (after == PSU_LED_NONE) {
        syslog(KEL_LOG_WARN, "[%s] Invaild vailed in cache\n", __func__);
        return -EINVAL;
    }
    return kel_psu_serv_power_led_set(after);
}

int kel_psu_serv_power_led_set(int32_t value) {
    power_led_written = value;
    return kel_sys_serv_write(KEL_POWER_LED, value);
}

void *kel_psu_servd(void *arg) {
    const char *msq_name = static_cast<const char *>(arg);
    mqd_t mqd = static_cast<mqd_t>(-1);
    if (kel_psu_serv_init(msq_name, &mqd) < 0) pthread_exit(nullptr);
    for (;;) {
        kel_serv_msg msg;
        if (kel_sys_serv_msq_receive(mqd, msq_name, &msg, sizeof(msg)) < 0) pthread_exit(nullptr);
        kel_psu_serv_msg_handle(msg, msq_name);
    }
}
