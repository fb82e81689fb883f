// The receive loop shared by the service threads of the sources that are only
// logged (VRHOT, CPU_TEMP, SYS_TEMP, USB, PCIE).
#pragma once

#include <mqueue.h>

typedef int (*kel_serv_msq_open_fn)(const char *msq_name, mqd_t *msq_id);

// Opens msq_name with msq_open and logs every message received; returns when
// the open or a receive fails.
void kel_serv_simple_run(const char *msq_name, kel_serv_msq_open_fn msq_open);
