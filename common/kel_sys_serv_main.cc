#include "kel_sys_serv_main.h"

#include "kel_sys_serv_log.h"

namespace {

// The result of a thread start, its failure logged.
int waiter_start(kel_sys_serv_terminator_fn terminator) {
    int ret = kel_sys_serv_sigterm_start(terminator);
    if (ret != 0) kel_log_errno(KEL_LOG_WARN, ret, "Failed to create pthread (%s)\n");
    return ret;
}

}  // namespace

void kel_sys_serv_main(const kel_sys_serv_daemon_def &def) {
    int ret = kel_sys_serv_sigterm_block();
    kel_sys_serv_process_setup();
    kel_sys_serv_exit_claim();
    if (ret == 0) ret = waiter_start(def.terminator);
    for (size_t i = 0; i < def.step_count && ret == 0; i++) ret = def.steps[i].run();
    if (ret != 0) def.quit_claimed(ret);
    kel_sys_serv_ready(def.pid_file);
    kel_sys_serv_exit_release();
    kel_sys_serv_quit(def, def.loop());
}

void kel_sys_serv_quit(const kel_sys_serv_daemon_def &def, int code) {
    kel_sys_serv_exit_claim();
    def.quit_claimed(code);
}
