#include "kel_serv_simple.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include "kel_serv_msg.h"

void kel_serv_simple_run(const char *msq_name, kel_serv_msq_open_fn msq_open) {
    mqd_t msq_id;
    if (msq_open(msq_name, &msq_id) < 0) return;
    for (;;) {
        alignas(kel_serv_msg) char buf[KEL_SERV_MSG_SIZE];
        ssize_t n = mq_receive(msq_id, buf, sizeof(buf), nullptr);
        if (n < 0) {
            int err = errno;
            syslog(LOG_USER | LOG_WARNING, "Failed to receive message from %s (%s)\n", msq_name,
                   strerror(err));
            break;
        }
        // A short message leaves the rest of the record zero.
        kel_serv_msg msg;
        memset(&msg, 0, sizeof(msg));
        memcpy(&msg, buf, static_cast<size_t>(n));
        if (msg.type == MSG_INTR)
            syslog(LOG_USER | LOG_DEBUG, "%s interrupt has handled\n",
                   msg.source != nullptr ? msg.source : "(null)");
        else
            syslog(LOG_USER | LOG_WARNING, "Receive an unknown message %d from %s\n", msg.type,
                   msq_name);
    }
    mq_close(msq_id);
}
