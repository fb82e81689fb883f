// Entering the private namespaces: the calling process stays outside as a
// supervisor that waits for the sandboxed child and reports its end as its own.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal.h"

namespace vboard {
namespace {

bool g_active = false;
std::string g_reason = "sandbox_enter() was not called";
int g_host_mnt = -1;
pid_t g_child = -1;
volatile sig_atomic_t g_forwarded = 0;

// The child is PID 1 of its namespace: only SIGKILL from out here reaches it.
void forward(int sig) {
    g_forwarded = sig;
    if (g_child > 0) kill(g_child, SIGKILL);
}

[[noreturn]] void supervise(pid_t child) {
    g_child = child;
    struct sigaction sa = {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) _exit(1);
    }
    int sig = g_forwarded ? g_forwarded : (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (sig == 0) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    // Die the same way, without a second core file.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

int refuse(int err, const char *what) {
    g_reason = std::string(what) + ": " + strerror(err);
    return -err;
}

// Ends the child with its supervisor, also when the supervisor died before
// the death signal was armed.
void tie_to_parent(int parent_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent_fd >= 0) {
        struct pollfd p = {parent_fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) _exit(1);
        close(parent_fd);
    }
}

}  // namespace

int sandbox_enter() {
    if (g_active) return 0;
    if (geteuid() != 0) return refuse(EPERM, "not root");
    int host = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (host < 0) return refuse(errno, "open /proc/self/ns/mnt");
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) < 0) {
        int err = errno;
        close(host);
        return refuse(err, "unshare mount, IPC and PID namespaces");
    }
    // Nothing mounted from here on may reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        int err = errno;
        close(host);
        return refuse(err, "make / private");
    }
    int parent_fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(host);
        return refuse(err, "fork into the PID namespace");
    }
    if (child > 0) supervise(child);
    tie_to_parent(parent_fd);
    // A /proc of our own PID namespace: /proc/self and the process list are ours.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        fprintf(stderr, "vboard: mount /proc: %s\n", strerror(errno));
        _exit(125);
    }
    g_host_mnt = host;
    g_active = true;
    g_reason.clear();
    return 0;
}

bool sandbox_active() {
    return g_active;
}

const char *sandbox_unavailable_reason() {
    return g_reason.c_str();
}

int detail::host_mnt_ns_fd() {
    return g_host_mnt;
}

}  // namespace vboard
