#include "kel_serv_simple.h"

#include <syslog.h>

#include "kel_serv_msg.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_msq.h"

void kel_serv_simple_msg_handle(const kel_serv_msg &msg, const char *msq_name, const char *source) {
    const char *sender = kel_serv_msg_source(msg, &source, 1);
    if (msg.type == MSG_INTR && sender != nullptr)
        syslog(KEL_LOG_DEBUG, "%s interrupt has handled\n", sender);
    else
        syslog(KEL_LOG_WARN, "Receive an unknown message %d from %s\n", msg.type,
               msq_name);
}

void kel_serv_simple_run(const char *msq_name, const char *source) {
    mqd_t msq_id;
    if (kel_sys_serv_msq_open(msq_name, &msq_id) < 0) return;
    for (;;) {
        kel_serv_msg msg;
        if (kel_sys_serv_msq_receive(msq_id, msq_name, &msg, sizeof(msg)) < 0) break;
        kel_serv_simple_msg_handle(msg, msq_name, source);
    }
    mq_close(msq_id);
}
