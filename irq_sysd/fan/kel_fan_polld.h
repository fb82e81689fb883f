// The fan module poll thread: once a second it compares tray presence and fan
// faults with the module caches and posts the differences to the fan service.
#pragma once

#include <mqueue.h>
#include <stdint.h>

#include "kel_serv_msg.h"

// Polling cycles a newly found module is held back before its reports count.
inline constexpr int32_t KEL_FAN_POLL_HOLD_CYCLES = 3;

#include "kel_sys_serv_msq.h"

// The poll thread's own queue open is the daemons' one write-side open.
inline constexpr auto &kel_fan_poll_msq_open = kel_sys_serv_msq_post_open;
// The poll thread's set-up: opens its queue for posting.
int kel_fan_poll_init(const char *msq_name, mqd_t *mqd);
int kel_fan_poll_msq_send(const kel_serv_msg *msg, mqd_t mqd);
// Sets bits (bit m = module m) in the caller's zeroed bitmaps; 0, or the code of
// the first failed read, with no bit set.
int kel_fan_poll_detect_module_status(uint32_t *insert, uint32_t *remove, uint32_t *fault);
int kel_fan_poll_module_fault_reset(unsigned module);
// One polling cycle: detection, then the posts for inserted, removed and failed modules.
void kel_fan_poll_cycle(const char *msq_name, mqd_t mqd);
