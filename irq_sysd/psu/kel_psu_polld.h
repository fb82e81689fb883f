// PSU poll thread operations: once a second the hardware is compared with the
// PSU caches and a message is posted for every difference.
#pragma once

#include <mqueue.h>
#include <stdint.h>

#include "kel_psu_serv.h"
#include "kel_serv_msg.h"

// Results of one detection pass; masks have bit i for PSU i, flags are by position.
struct kel_psu_poll_result {
    int32_t power_on;
    int32_t present;
    int32_t non_present;
    int32_t fault[PSU_POS_NUM];
    int32_t recovery[PSU_POS_NUM];
};

#include "kel_sys_serv_msq.h"

// The poll thread's own queue open is the daemons' one write-side open.
inline constexpr auto &kel_psu_poll_msq_open = kel_sys_serv_msq_post_open;
// The poll thread's set-up: opens its queue for posting.
int kel_psu_poll_init(const char *msq_name, mqd_t *mqd);
int kel_psu_poll_detect_module_status(int32_t *power_on, int32_t *present, int32_t *non_present,
                                      int32_t fault[PSU_POS_NUM], int32_t recovery[PSU_POS_NUM]);
void kel_psu_poll_msq_send(const kel_serv_msg *msg, mqd_t mqd);
// Posts the messages of one pass in their fixed order; msg carries the source.
void kel_psu_poll_result_send(const kel_psu_poll_result &res, kel_serv_msg *msg, mqd_t mqd);
