// kel_irq_sysd core: the interrupt source table, its queues, the start-up
// steps, the dispatch of one GPE 0x01 event and the termination sequence.
#pragma once

#include <mqueue.h>
#include <pthread.h>
#include <stdint.h>

#include "kel_serv_msg.h"

#define KEL_IRQ_SYSD_NAME "kel_irq_sysd"
// Written once start-up is complete, for the service manager and init script.
#define KEL_IRQ_SYSD_PID_FILE "/run/kel_irq_sysd.pid"
// Held for the life of the daemon: one instance at a time.
#define KEL_IRQ_SYSD_LOCK_FILE "/run/kel_irq_sysd.lock"

inline constexpr int32_t KEL_IRQ_SYS_GPE = 0x01;

typedef int (*kel_irq_sys_isr_fn)(const char *name, const char *msq_name, mqd_t msq_id);
typedef void *(*kel_irq_sys_thread_fn)(void *msq_name);

struct kel_sys_serv_item {
    const char *name;
    const char *intr_path;       // status, hexadecimal; 0 = asserting
    const char *intr_mask_path;  // control
    const char *msq_name;
    mqd_t msq_id;  // -1 until created
    kel_irq_sys_isr_fn isr;
    pthread_t servd_tid = {};
    kel_irq_sys_thread_fn servd;
    pthread_t polld_tid = {};
    kel_irq_sys_thread_fn polld;
    int32_t intr_mask_init;
};

extern kel_sys_serv_item kel_sys_serv_data[];
extern int32_t kel_sys_serv_data_num;

// Creates the named queue, or hands out the descriptor of a row that already
// created it. Stores the descriptor, or -1 when creation fails.
int kel_irq_sys_msq_create(const char *msq_name, mqd_t *msq_id);
// Posts a MSG_INTR from source name without blocking; a full queue drops it.
int kel_irq_sys_isr(const char *name, const char *msq_name, mqd_t msq_id);
// One GPE event: handles every asserted source in table order.
int kel_irq_sys_dispatch(const char *chunk, void *arg);
// Writes 0 to every control, unlinks every queue and exits with status 0.
[[noreturn]] void kel_irq_sys_terminator(int signo);
// Logs the quit and exits with code; the caller holds the exit claim.
[[noreturn]] void kel_irq_sys_quit_claimed(int code);

// Start-up steps, in order, after the SIGTERM waiter has started; each returns
// 0 or the code the daemon quits with.
int kel_irq_sys_msq_init();
int kel_irq_sys_ctrl_init();
int kel_irq_sys_led_init();
int kel_irq_sys_thread_init();
// Start-up and then the event loop; ends only through exit.
[[noreturn]] void kel_irq_sys_main();
