// PSU poll thread: compares the PSU status word and the status items of the PSUs
// in service with the caches once a second and posts a message per difference.
// It changes no cache: the service thread does, when it handles the messages.
#include "kel_psu_polld.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "kel_psu_servd.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_msq.h"

namespace {

bool in_service(int32_t status) {
    return status == PSU_ST_NORMAL || status == PSU_ST_FAULT;
}

// Reads the ten items of one PSU. A PSU that stops answering (pulled out, its
// PMBus device gone) keeps its cached items this cycle, so that its presence and
// the other PSU are still reported.
void items_read(int index, const int32_t cache[PSU_POS_NUM], int32_t value[PSU_POS_NUM]) {
    int base = index * PSU_ITEM_NUM;
    for (int item = 0; item < PSU_ITEM_NUM; item++) {
        int32_t v = 0;
        if (kel_sys_serv_dec_read(kel_psu_serv_data[index].item_path[item], &v) < 0) {
            memcpy(&value[base], &cache[base], PSU_ITEM_NUM * sizeof(int32_t));
            return;
        }
        value[base + item] = v;
    }
}

// Which mask, if any, a PSU lands in.
int32_t *presence_mask(int32_t status, bool absent, bool no_power, int32_t *power_on,
                       int32_t *present, int32_t *non_present) {
    if (status == PSU_ST_NON_PRESENT) return absent ? nullptr : present;
    if (absent) return non_present;
    if (status == PSU_ST_NO_POWER) return no_power ? nullptr : power_on;
    return no_power ? present : nullptr;
}

void send_one(kel_serv_msg *msg, mqd_t mqd, uint8_t type, int index, int item) {
    msg->type = type;
    msg->index = index;
    msg->item = item;
    kel_psu_poll_msq_send(msg, mqd);
}

}  // namespace

int kel_psu_poll_init(const char *msq_name, mqd_t *mqd) {
    return kel_psu_poll_msq_open(msq_name, mqd);
}

int kel_psu_poll_detect_module_status(int32_t *power_on, int32_t *present, int32_t *non_present,
                                      int32_t fault[PSU_POS_NUM], int32_t recovery[PSU_POS_NUM]) {
    int32_t value[PSU_POS_NUM] = {};
    int32_t cache[PSU_POS_NUM] = {};
    int32_t word = 0;
    int ret = kel_psu_serv_power_status_get(&word);
    if (ret < 0) return ret;
    int32_t status[PSU_NUM];
    int32_t type[PSU_NUM];
    bool absent[PSU_NUM];
    bool no_power[PSU_NUM];
    for (int i = 0; i < PSU_NUM; i++) {
        kel_psu_serv_cache_get(static_cast<unsigned>(i), &status[i], &type[i]);
        absent[i] = kel_psu_serv_bit_set(word, kel_psu_serv_data[i].absent_bit);
        no_power[i] = kel_psu_serv_bit_set(word, kel_psu_serv_data[i].power_fail_bit);
    }
    kel_psu_serv_intr_cache_get(cache);
    for (int i = 0; i < PSU_NUM; i++)
        if (in_service(status[i])) items_read(i, cache, value);
    for (int i = 0; i < PSU_NUM; i++) {
        int32_t *mask =
            presence_mask(status[i], absent[i], no_power[i], power_on, present, non_present);
        if (mask != nullptr) *mask |= 1 << i;
    }
    for (int pos = 0; pos < PSU_POS_NUM; pos++) {
        if (value[pos] == cache[pos] || no_power[pos / PSU_ITEM_NUM]) continue;
        if (value[pos] == 1)
            fault[pos] = 1;
        else
            recovery[pos] = 1;
    }
    return 0;
}

void kel_psu_poll_msq_send(const kel_serv_msg *msg, mqd_t mqd) {
    // The poll thread's messages carry the queue name as their source.
    kel_sys_serv_msq_send(mqd, msg->source, msg, sizeof(*msg));
}

void kel_psu_poll_result_send(const kel_psu_poll_result &res, kel_serv_msg *msg, mqd_t mqd) {
    const struct {
        int32_t mask;
        uint8_t type;
    } masks[] = {{res.power_on, MSG_PSU_POWER_ON},
                 {res.present, MSG_PSU_PRESENT},
                 {res.non_present, MSG_PSU_NON_PRESENT}};
    for (const auto &m : masks)
        for (int i = 0; i < PSU_NUM; i++)
            if (m.mask & (1 << i)) send_one(msg, mqd, m.type, i, 0);
    for (int pos = 0; pos < PSU_POS_NUM; pos++)
        if (res.fault[pos]) send_one(msg, mqd, MSG_INTR, pos / PSU_ITEM_NUM, pos % PSU_ITEM_NUM);
    for (int pos = 0; pos < PSU_POS_NUM; pos++)
        if (res.recovery[pos])
            send_one(msg, mqd, MSG_INTR_RECOVERY, pos / PSU_ITEM_NUM, pos % PSU_ITEM_NUM);
}

void *kel_psu_polld(void *arg) {
    const char *msq_name = static_cast<const char *>(arg);
    mqd_t mqd = static_cast<mqd_t>(-1);
    if (kel_psu_poll_init(msq_name, &mqd) < 0) pthread_exit(nullptr);
    kel_serv_msg msg;
    memset(&msg, 0, sizeof(msg));
    msg.source = msq_name;
    while (kel_psu_init_done.load(std::memory_order_acquire) == 0) sleep(1);
    for (;;) {
        kel_psu_poll_result res;
        memset(&res, 0, sizeof(res));
        if (kel_psu_poll_detect_module_status(&res.power_on, &res.present, &res.non_present,
                                              res.fault, res.recovery) == 0)
            kel_psu_poll_result_send(res, &msg, mqd);
        sleep(1);
    }
}
