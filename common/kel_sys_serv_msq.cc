/*
 * Wraps the mq_* calls of queues shared between threads. Creation discards any old queue of the
 * name and makes a new one, and must precede the opens, which pass no O_CREAT. Receivers block on
 * an empty queue, while posters open non-blocking, so a full queue costs them the message instead
 * of a wait. Removal sets a process-wide flag that the open paths consult when a queue is gone.
 */
#include "kel_sys_serv_msq.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <atomic>

#include "kel_sys_serv_log.h"

namespace {

std::atomic<bool> removing{false};

// A thread still starting up when SIGTERM comes finds its queue removed by the
// terminator: no failure to report, the process is on its way out.
int open_failed(const char *name, int err) {
    // Only the log line is skipped: the caller still gets -ENOENT, and another error, such as
    // EACCES, is logged even during removal.
    if (err == ENOENT && removing.load()) return -err;
    return kel_log_errno(KEL_LOG_WARN, err, "Failed to open message queue %s (%s)\n", name);
}

}  // namespace

int kel_sys_serv_msq_create(const char *name, int oflag, long msgsize, mqd_t *mqd) {
    // A queue left by an earlier run would carry its stale messages.
    int leftover = 0;
    if (mq_unlink(name) < 0 && errno != ENOENT)
        leftover = kel_log_errno(KEL_LOG_WARN, errno, "Failed to destroy message queue %s (%s)\n",
                                 name);
    struct mq_attr attr = {};
    attr.mq_maxmsg = KEL_SYS_SERV_MSQ_DEPTH;
    attr.mq_msgsize = msgsize;
    *mqd = mq_open(name, oflag | O_CREAT | O_EXCL | O_CLOEXEC, KEL_SYS_SERV_MSQ_MODE, &attr);
    if (*mqd == static_cast<mqd_t>(-1))
        return kel_log_errno(KEL_LOG_WARN, errno, "Failed to create message queue %s (%s)\n", name);
    syslog(KEL_LOG_DEBUG, "Create message queue %s\n", name);
    // A nonzero result here comes with a valid descriptor in *mqd, whereas a failed create leaves
    // -1 there.
    return leftover;
}

int kel_sys_serv_msq_open(const char *name, mqd_t *mqd) {
    *mqd = mq_open(name, O_RDONLY | O_CLOEXEC);
    if (*mqd == static_cast<mqd_t>(-1)) return open_failed(name, errno);
    return 0;
}

int kel_sys_serv_msq_post_open(const char *name, mqd_t *mqd) {
    mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return open_failed(name, errno);
    *mqd = q;
    return 0;
}

int kel_sys_serv_msq_send(mqd_t mqd, const char *msq_name, const void *msg, size_t len) {
    if (mq_send(mqd, static_cast<const char *>(msg), len, 0) == 0) return 0;
    // Saved first, since syslog may change errno.
    int err = errno;
    if (err == EAGAIN) {
        syslog(KEL_LOG_WARN, "Message queue %s is full\n", msq_name);
        return -err;
    }
    return kel_log_errno(KEL_LOG_WARN, err, "Failed to send message to %s (%s)\n", msq_name);
}

// len must be at least the queue's mq_msgsize, or mq_receive fails with EMSGSIZE however short the
// waiting message is.
long kel_sys_serv_msq_receive(mqd_t mqd, const char *msq_name, void *buf, size_t len) {
    memset(buf, 0, len);
    ssize_t n = mq_receive(mqd, static_cast<char *>(buf), len, nullptr);
    if (n >= 0) return n;
    return kel_log_errno(KEL_LOG_WARN, errno, "Failed to receive message from %s (%s)\n",
                         msq_name);
}

void kel_sys_serv_msq_remove(const char *name) {
    // Set before the unlink; in the other order a thread could meet ENOENT with the flag still
    // false and log a failure.
    removing.store(true);
    mq_unlink(name);
}
