#include "kel_sys_serv_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "kel_fd.h"
#include "kel_sys_serv_log.h"

extern char **environ;

namespace {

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

// The write end of the pipe on which the detached process reports that its
// start-up is complete; -1 when nobody waits.
int ready_fd = -1;

// In the process that was started: the detached child's outcome as an exit status.
[[noreturn]] void starter_wait(int fd, pid_t child) {
    char ok;
    ssize_t n;
    while ((n = read(fd, &ok, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) _exit(0);
    // The child ended before it was ready: its own status is the answer.
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) _exit(1);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The lock of this instance, kept open for the life of the process.
int instance_fd = -1;

// The pid the lock's holder wrote, waiting up to a second for it to appear:
// the holder empties the file when it takes the lock and its detached daemon
// writes its pid just after; a pid left by an earlier holder is no longer alive.
void owner_read(int fd, char *owner, size_t size) {
    for (int tries = 0; tries < 10; tries++) {
        char text[16] = {};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            snprintf(owner, size, "%ld", pid);
            return;
        }
        usleep(100 * 1000);
    }
    snprintf(owner, size, "%s", "");
}

// daemon(0, 0), with a pipe back to the starter.
void detach() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        (void)!daemon(0, 0);
        kel_sys_serv_instance_pid_write();
        return;
    }
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (child > 0) {
        close(fds[1]);
        starter_wait(fds[0], child);
    }
    close(fds[0]);
    ready_fd = fds[1];
    kel_sys_serv_instance_pid_write();
    setsid();
    (void)!chdir("/");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
    if (null > 2) close(null);
}

const char *pid_written;  // the pid file this process wrote, if any

void pid_file_write(const char *path) {
    kel_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        kel_log_errno(KEL_LOG_WARN, errno, "Failed to open %s (%s)\n", path);
        return;
    }
    char text[16];
    int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (write(fd.get(), text, static_cast<size_t>(n)) < 0)
        kel_log_errno(KEL_LOG_WARN, errno, "Failed to write %s (%s)\n", path);
    else
        pid_written = path;
}

}  // namespace

void kel_sys_serv_stdio_fill() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself; stdio, so kept across exec.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) close(null);
    }
}

int kel_sys_serv_instance_lock(const char *path, char *owner, size_t size) {
    kel_fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return -errno;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        int err = errno;
        if (err == EWOULDBLOCK) owner_read(fd.get(), owner, size);
        return -err;
    }
    // What an earlier holder left is not this instance's; the detached daemon
    // writes its own pid.
    if (ftruncate(fd.get(), 0) < 0) return -errno;
    instance_fd = fd.release();
    return 0;
}

void kel_sys_serv_instance_pid_write() {
    if (instance_fd < 0) return;
    char text[16];
    int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(instance_fd, 0) == 0) (void)!pwrite(instance_fd, text, static_cast<size_t>(n), 0);
    // The flock was taken before the detach, so /proc/locks names the starter
    // as its holder (and hides it in a PID namespace once the starter is
    // gone). A record lock of this process beside it names the daemon itself,
    // for whoever asks whether it runs; a record lock is not inherited by a
    // fork, so the fan-control command never holds it.
    struct flock record = {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    (void)!fcntl(instance_fd, F_SETLK, &record);
}

void kel_sys_serv_process_setup() {
    (void)!nice(-1);
    struct sched_param param = {};
    param.sched_priority = KEL_SYS_SERV_RT_PRIORITY;
    sched_setscheduler(0, SCHED_FIFO, &param);
    detach();
}

void kel_sys_serv_ready(const char *pid_path) {
    pid_file_write(pid_path);
    if (ready_fd < 0) return;
    char ok = 0;
    (void)!write(ready_fd, &ok, 1);
    close(ready_fd);
    ready_fd = -1;
}

void kel_sys_serv_pid_remove() {
    if (pid_written != nullptr) unlink(pid_written);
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
