// The receive loop shared by the service threads of the sources that are only
// logged (VRHOT, CPU_TEMP, SYS_TEMP, USB, PCIE).
#pragma once

struct kel_serv_msg;

// Logs one record of the queue msq_name, whose interrupts come from source.
void kel_serv_simple_msg_handle(const kel_serv_msg &msg, const char *msq_name, const char *source);
// Opens msq_name for reading and logs every record received; returns when
// the open or a receive fails.
void kel_serv_simple_run(const char *msq_name, const char *source);
