// Start-up of the fan service: board type, caches, hwmon paths, fault masks,
// queue, fan drive and lock, then the flag that lets the poll thread begin.
#pragma once

#include <mqueue.h>

// 0, or the negative code of the first step that failed; *mqd is written only on success.
int kel_fan_serv_init(const char *msq_name, mqd_t *mqd);
int kel_fan_serv_cache_init();
int kel_fan_serv_file_path_rename();
int kel_fan_serv_mask_init();
int kel_fan_serv_pwm_init();
// The last step, kel_fan_serv_mutex_init, is declared with the caches it guards.
