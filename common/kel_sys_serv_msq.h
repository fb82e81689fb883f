// The POSIX message queues between the daemons' threads: creation at start-up,
// the opens of the threads that receive and of those that post, one send, one
// receive, and their removal on the way out.
#pragma once

#include <mqueue.h>
#include <stddef.h>
#include <sys/types.h>

// Owner only: a record posted on a daemon's queue makes it act on the board.
inline constexpr mode_t KEL_SYS_SERV_MSQ_MODE = 0600;
// Every queue of both daemons holds this many messages.
inline constexpr long KEL_SYS_SERV_MSQ_DEPTH = 64;

// Removes a queue of that name left by an earlier run ("Failed to destroy
// message queue %s (%s)" when that fails other than with ENOENT, the error
// remembered), then creates it with O_CREAT | O_EXCL, the given access flags,
// KEL_SYS_SERV_MSQ_DEPTH messages of msgsize bytes ("Failed to create message
// queue %s (%s)" or "Create message queue %s"). *mqd gets the descriptor or -1.
// Returns the creation's negated errno, else the remembered one, else 0.
int kel_sys_serv_msq_create(const char *name, int oflag, long msgsize, mqd_t *mqd);
// Read-only, blocking open of an existing queue; stores the descriptor or -1.
int kel_sys_serv_msq_open(const char *name, mqd_t *mqd);
// Write-only, non-blocking open of an existing queue, for the threads that post.
// Stores the descriptor only on success.
int kel_sys_serv_msq_post_open(const char *name, mqd_t *mqd);
// Posts one message at priority 0 on a non-blocking descriptor. A full queue
// ("Message queue %s is full") or another failure is logged with the queue's
// name and returned negated; the message is dropped.
int kel_sys_serv_msq_send(mqd_t mqd, const char *msq_name, const void *msg, size_t len);
// Blocking receive of one record into buf, zero-filled first so that a short
// record leaves the rest 0. The byte count, or the negated errno after "Failed
// to receive message from %s (%s)". Every failure counts: the daemons install
// no signal handler, so a receive is never interrupted.
long kel_sys_serv_msq_receive(mqd_t mqd, const char *msq_name, void *buf, size_t len);
// On the way out: removes the queue. From the first call on, a thread that
// opens a queue and finds it gone says nothing: it was removed on purpose.
void kel_sys_serv_msq_remove(const char *name);
