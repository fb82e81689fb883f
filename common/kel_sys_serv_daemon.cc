#include "kel_sys_serv_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kWarn = LOG_USER | LOG_WARNING;
constexpr int kDebug = LOG_USER | LOG_DEBUG;

pthread_mutex_t exit_lock = PTHREAD_MUTEX_INITIALIZER;
kel_sys_serv_terminator_fn sigterm_terminator;

void sigterm_set(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
}

[[noreturn]] void *sigterm_wait(void *) {
    sigset_t set;
    sigterm_set(&set);
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    sigterm_terminator(signo);
    __builtin_unreachable();
}

// Children of the calling thread start at SCHED_OTHER and niceness 0; the
// thread itself keeps its policy and priority.
void reset_on_fork_mark() {
    int policy = sched_getscheduler(0);
    struct sched_param param = {};
    if (policy < 0 || (policy & SCHED_RESET_ON_FORK) != 0 || sched_getparam(0, &param) != 0) return;
    sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param);
}

int spawn_attr_init(posix_spawnattr_t *attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    struct sched_param param = {};
    int ret = posix_spawnattr_init(attr);
    if (ret != 0) return ret;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSCHEDULER;
    if ((ret = posix_spawnattr_setflags(attr, flags)) == 0 &&
        (ret = posix_spawnattr_setsigmask(attr, &none)) == 0 &&
        (ret = posix_spawnattr_setsigdefault(attr, &all)) == 0 &&
        (ret = posix_spawnattr_setschedpolicy(attr, SCHED_OTHER)) == 0)
        ret = posix_spawnattr_setschedparam(attr, &param);
    if (ret != 0) posix_spawnattr_destroy(attr);
    return ret;
}

}  // namespace

void kel_sys_serv_process_setup() {
    (void)!nice(-1);
    struct sched_param param = {};
    param.sched_priority = KEL_SYS_SERV_RT_PRIORITY;
    sched_setscheduler(0, SCHED_FIFO, &param);
    (void)!daemon(0, 0);
}

int kel_sys_serv_rt_thread_start(pthread_t *tid, kel_sys_serv_thread_fn fn, void *arg) {
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) return ret;
    struct sched_param param = {};
    param.sched_priority = KEL_SYS_SERV_RT_PRIORITY;
    ret = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (ret == 0) ret = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (ret == 0) ret = pthread_attr_setschedparam(&attr, &param);
    if (ret == 0) ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (ret == 0) ret = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (ret == 0) *tid = t;
    return ret;
}

int kel_sys_serv_sigterm_block() {
    sigset_t set;
    sigterm_set(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int kel_sys_serv_sigterm_start(kel_sys_serv_terminator_fn terminator) {
    sigterm_terminator = terminator;
    pthread_t tid;
    return kel_sys_serv_rt_thread_start(&tid, sigterm_wait, nullptr);
}

void kel_sys_serv_exit_claim() {
    pthread_mutex_lock(&exit_lock);
}

void kel_sys_serv_exit_release() {
    pthread_mutex_unlock(&exit_lock);
}

int kel_sys_serv_msq_create(const char *name, int oflag, long msgsize, mqd_t *mqd) {
    // A queue left by an earlier run would carry its stale messages.
    int leftover = 0;
    if (mq_unlink(name) < 0 && errno != ENOENT) {
        leftover = errno;
        syslog(kWarn, "Failed to destroy message queue %s (%s)\n", name, strerror(leftover));
    }
    struct mq_attr attr = {};
    attr.mq_maxmsg = KEL_SYS_SERV_MSQ_DEPTH;
    attr.mq_msgsize = msgsize;
    *mqd = mq_open(name, oflag | O_CREAT | O_EXCL | O_CLOEXEC, KEL_SYS_SERV_MSQ_MODE, &attr);
    if (*mqd == static_cast<mqd_t>(-1)) {
        int err = errno;
        syslog(kWarn, "Failed to create message queue %s (%s)\n", name, strerror(err));
        return -err;
    }
    syslog(kDebug, "Create message queue %s\n", name);
    return -leftover;
}

int kel_sys_serv_command_run(const char *cmd) {
    reset_on_fork_mark();
    posix_spawnattr_t attr;
    int ret = spawn_attr_init(&attr);
    if (ret != 0) return -ret;
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(cmd), nullptr};
    pid_t pid;
    ret = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (ret != 0) return -ret;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -errno;
    return status;
}
