// The one start-up and exit sequence of both daemons. A daemon describes its
// steps; kel_sys_serv_main runs them in this order:
//
//   0. descriptors 0 to 2 made valid, SIGPIPE ignored, and the instance lock
//      taken: a second instance says who runs ("%s is already running, pid
//      %s", LOG_ERR and on the caller's stderr) and exits with
//      KEL_SYS_SERV_EXIT_RUNNING before it touches anything;
//   1. SIGTERM blocked, so that one in the first moments stays pending;
//   2. niceness, SCHED_FIFO and the detach (the started process waits for
//      the outcome of the rest, see kel_sys_serv_process_setup);
//   3. the exit claim taken: a SIGTERM now waits until start-up is over;
//   4. the SIGTERM waiter started with the daemon's terminator;
//   5. the daemon's steps (queues, lines, threads), each only after every
//      earlier one succeeded;
//   6. ready: the pid file, the starter told, the exit claim given up (a
//      SIGTERM that came meanwhile runs the terminator now);
//   7. the daemon's main loop, whose end quits the daemon.
//
// A failure in 1 to 5 quits with that step's code while the claim is still
// held, so the terminator never runs on a half-made start-up; the started
// process exits with the same status. Without its waiter a daemon could not
// put the board at rest on SIGTERM, so a waiter that cannot start is such a
// failure ("Failed to create pthread (%s)").
#pragma once

#include <stddef.h>

#include "kel_sys_serv_daemon.h"

struct kel_sys_serv_step {
    int (*run)();  // 0, or the code the daemon quits with
};

struct kel_sys_serv_daemon_def {
    const char *name;  // the program's name, for the messages of the skeleton
    const char *lock_file;
    const char *pid_file;
    kel_sys_serv_terminator_fn terminator;
    const kel_sys_serv_step *steps;
    size_t step_count;
    int (*loop)();  // returns only with the code the daemon quits with
    // Logs the daemon's quit line and exits with code as the daemon reports
    // it; called with the exit claim held. Never returns.
    void (*quit_claimed)(int code);
};

[[noreturn]] void kel_sys_serv_main(const kel_sys_serv_daemon_def &def);
// Takes the exit claim, then the daemon's quit: for a thread whose failure ends
// the daemon.
[[noreturn]] void kel_sys_serv_quit(const kel_sys_serv_daemon_def &def, int code);
