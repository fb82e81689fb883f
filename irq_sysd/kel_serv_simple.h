// The receive loop shared by the service threads of the sources that are only
// logged (VRHOT, CPU_TEMP, SYS_TEMP, USB, PCIE).
#pragma once

#include <mqueue.h>

struct kel_serv_msg;

typedef int (*kel_serv_msq_open_fn)(const char *msq_name, mqd_t *msq_id);

// Logs one record of the queue msq_name, whose interrupts come from source.
void kel_serv_simple_msg_handle(const kel_serv_msg &msg, const char *msq_name, const char *source);
// Opens msq_name with msq_open and logs every record received; returns when
// the open or a receive fails.
void kel_serv_simple_run(const char *msq_name, const char *source, kel_serv_msq_open_fn msq_open);
