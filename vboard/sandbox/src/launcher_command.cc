// The command vboard-sandbox runs, as PID 1's child in the sandbox.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "launcher.h"

extern char **environ;

namespace vboard::launcher {

pid_t spawn_command(const std::vector<std::string> &argv, int *status) {
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (std::string &a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], nullptr, &attr, argp.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) return pid;
    fprintf(stderr, "vboard-sandbox: %s: %s\n", argv[0].c_str(), strerror(rc));
    *status = rc == ENOENT || rc == ENOTDIR ? kNotFound : kNotExecutable;
    return -1;
}

int wait_command(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return kFailed;  // ECHILD: it cannot have ended unseen
        if (got != pid) continue;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
}

}  // namespace vboard::launcher
