// Fan service and poll threads of kel_irq_sysd; argument: the queue name.
#pragma once

#include <stdint.h>

#include "kel_serv_msg.h"

// Fan message types besides MSG_INTR (a fan of the module failed).
inline constexpr uint8_t MSG_FAN_PRESENT = 100;  // value: the module type read
inline constexpr uint8_t MSG_FAN_NON_PRESENT = 101;

void *kel_fan_servd(void *msq_name);
void *kel_fan_polld(void *msq_name);

// The fan test of a module: *verdict 4 (failed) or 2 (passed), set only on success.
int kel_fan_serv_fan_failed_datect(unsigned module, int32_t *verdict);
void kel_fan_serv_cause_log(unsigned module, int cause);
// Handles one message received on msq_name.
void kel_fan_serv_msg_handle(const kel_serv_msg &msg, const char *msq_name);
