#include "kel_sys_serv_main.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "kel_sys_serv_log.h"

namespace {

// The result of a thread start, its failure logged.
int waiter_start(kel_sys_serv_terminator_fn terminator) {
    int ret = kel_sys_serv_sigterm_start(terminator);
    if (ret != 0) kel_log_errno(KEL_LOG_WARN, ret, "Failed to create pthread (%s)\n");
    return ret;
}

// Only one instance runs: the second changes nothing, not even a queue. A lock
// file that cannot be used costs the guard, not the start.
void instance_claim(const kel_sys_serv_daemon_def &def) {
    char owner[16] = {};
    int ret = kel_sys_serv_instance_lock(def.lock_file, owner, sizeof(owner));
    if (ret == -EWOULDBLOCK) {
        syslog(KEL_LOG_ERR, "%s is already running, pid %s\n", def.name, owner);
        fprintf(stderr, "%s is already running, pid %s\n", def.name, owner);
        exit(KEL_SYS_SERV_EXIT_RUNNING);
    }
    if (ret < 0) kel_log_errno(KEL_LOG_WARN, -ret, "Failed to open %s (%s)\n", def.lock_file);
}

// The daemon's quit exits; were it ever to return, the process must not go on.
[[noreturn]] void quit_claimed(const kel_sys_serv_daemon_def &def, int code) {
    def.quit_claimed(code);
    abort();
}

}  // namespace

void kel_sys_serv_main(const kel_sys_serv_daemon_def &def) {
    kel_sys_serv_stdio_fill();
    // A write to a socket whose reader went away fails instead of ending the
    // daemon without its terminator.
    signal(SIGPIPE, SIG_IGN);
    instance_claim(def);
    int ret = kel_sys_serv_sigterm_block();
    kel_sys_serv_process_setup();
    kel_sys_serv_exit_claim();
    if (ret == 0) ret = waiter_start(def.terminator);
    for (size_t i = 0; i < def.step_count && ret == 0; i++) ret = def.steps[i].run();
    if (ret != 0) quit_claimed(def, ret);
    kel_sys_serv_ready(def.pid_file);
    kel_sys_serv_exit_release();
    kel_sys_serv_quit(def, def.loop());
}

void kel_sys_serv_quit(const kel_sys_serv_daemon_def &def, int code) {
    kel_sys_serv_exit_claim();
    quit_claimed(def, code);
}
