// The pieces of a daemon's lifecycle that kel_sys_serv_main puts in order:
// the process set-up, real-time threads, the SIGTERM waiter with the exit
// claim, readiness and the pid file; and the one command a daemon runs.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

// Every thread of both daemons runs SCHED_FIFO at this priority.
inline constexpr int KEL_SYS_SERV_RT_PRIORITY = 90;

typedef void *(*kel_sys_serv_thread_fn)(void *arg);
typedef void (*kel_sys_serv_terminator_fn)(int signo);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// nothing the daemon opens later lands on them (and is then taken for stdio).
void kel_sys_serv_stdio_fill();

// Status of a start refused because another instance runs (sysexits'
// EX_TEMPFAIL: nothing went wrong, try again once that one has gone).
inline constexpr int KEL_SYS_SERV_EXIT_RUNNING = 75;
// Takes the exclusive lock of path (created 0644 if need be) for the life of
// the process: the descriptor stays open, so a crash gives it up too, and a
// detached child holds it on. 0; -EWOULDBLOCK when another process holds it,
// with that one's pid, as it wrote it, in owner ("" when it has not written it
// within a second); another negated errno when the file cannot be used.
int kel_sys_serv_instance_lock(const char *path, char *owner, size_t size);
// Writes this process's pid into the lock file; the detached daemon does, as
// soon as it exists.
void kel_sys_serv_instance_pid_write();

// Niceness -1, SCHED_FIFO 90, then detach (cwd /, stdio on /dev/null, a
// session of its own). The results are not examined: the daemon runs on
// without them. The process that was started does not return: it waits for
// the detached one's start-up and exits 0 once that reports ready, or with the
// detached process's own exit status when it quits first, so that whoever
// started the daemon learns how its start-up went.
void kel_sys_serv_process_setup();
// Start-up is complete: writes the pid file (a failure is logged, nothing
// more) and lets the waiting starter exit 0.
void kel_sys_serv_ready(const char *pid_path);
// On the way out: removes the pid file if this process wrote it.
void kel_sys_serv_pid_remove();

// A detached thread that asks for SCHED_FIFO 90 itself rather than inheriting
// what its creator runs at. 0, or the positive error number of the failing call;
// *tid is written only on success. Callers log the failure in their own words.
int kel_sys_serv_rt_thread_start(pthread_t *tid, kel_sys_serv_thread_fn fn, void *arg);

// SIGTERM is blocked in the calling thread, and so in every thread it creates
// later; call it before detaching, so that a SIGTERM in the first moments stays
// pending. 0 or a positive error number.
int kel_sys_serv_sigterm_block();
// Starts the thread that waits for SIGTERM and then calls terminator, which
// never returns. Threads do not survive daemon(), so this comes after it.
int kel_sys_serv_sigterm_start(kel_sys_serv_terminator_fn terminator);

// Serialises the ways out of the process. Start-up holds the claim so that the
// terminator cannot interleave with it, and a failed start-up quits without
// giving it up; the terminator and the quit paths take it and never give it
// back, so only one of them ever calls exit.
void kel_sys_serv_exit_claim();
void kel_sys_serv_exit_release();
// Runs cmd through /bin/sh -c and waits for it, as system() does, but the
// command starts as an ordinary process: SCHED_OTHER, niceness 0, no signal
// blocked, default dispositions. The calling thread keeps its own scheduling.
// The command's wait status, or a negated errno when it could not be started.
int kel_sys_serv_command_run(const char *cmd);
