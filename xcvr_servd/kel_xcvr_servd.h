// kel_xcvr_servd: the port table, the bitmap helpers, the daemon's queue and
// message, the port reset, the event handling of the main thread and SIGTERM.
#pragma once

#include <mqueue.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "kel_xcvr_polld.h"

inline constexpr int XCVRIRQ_DATA_NUM = 32;

// Posts a port bitmap on the daemon's queue; name is for messages only.
typedef int (*kel_xcvr_isr_fn)(uint32_t bmap, const char *msq_name, mqd_t mqd);

// One row per port. Group leaders (ports 1, 9, 17, 25) carry their group's six
// attribute paths; every walk that touches attributes visits only rows with `present`.
struct xcvrirq_entry {
    int32_t port;
    const char *present = nullptr;
    const char *irq_status = nullptr;
    const char *irq_msk = nullptr;
    const char *modsel = nullptr;
    const char *rst = nullptr;
    const char *lpmode = nullptr;
    const char *msq_name = nullptr;
    mqd_t msq_id;
    kel_xcvr_isr_fn isr;
    pthread_t tid = {};
    void *(*thread)(void *row) = nullptr;
    uint8_t bus;
};

extern xcvrirq_entry xcvrirq_data[XCVRIRQ_DATA_NUM];
extern const int xcvrirq_data_num;

// The text form of a bitmap: "1,2,10". The longest, all 32 ports, is 86 characters.
// Every thread has its own buffer, so building and logging never interleave.
inline constexpr size_t KEL_XCVR_BMAP_STR_SIZE = 100;
extern thread_local char kel_xcvr_bmap_to_num_str[KEL_XCVR_BMAP_STR_SIZE];

// flag not 0 sets the bits, 0 clears them.
void kel_xcvr_bmap_modify(uint32_t *bmap, uint32_t bits, int32_t flag);
// Fills this thread's kel_xcvr_bmap_to_num_str.
void kel_xcvr_bmap_to_num(uint32_t bmap);

inline constexpr uint8_t MSG_INTR = 1;

// The message of the daemon's queue: 8 bytes, bmap in host byte order.
struct kel_xcvr_msg {
    uint8_t type;
    uint8_t reserved[3];
    uint32_t bmap;
};
static_assert(sizeof(kel_xcvr_msg) == 8 && offsetof(kel_xcvr_msg, bmap) == 4);

inline constexpr long KEL_XCVR_MSG_SIZE = sizeof(kel_xcvr_msg);

// Removes a leftover queue of that name and creates it afresh for reading.
// Stores the descriptor, -1 on failure.
int kel_xcvr_create_msq(const char *name, mqd_t *mqd);
// Pulses the ports' reset and leaves them deselected: 0, or -1 when a CPLD write failed.
int kel_xcvr_reset(uint32_t bmap) EXCLUDES(kel_xcvr_data_lock);
// Handles one message's bitmap: sets up the new ports, checks the done ports,
// lets their interrupts through. 0 or the failure that ends the daemon.
int kel_xcvr_event_handle(uint32_t bmap) EXCLUDES(kel_xcvr_data_lock);
// Puts every port line into its safe state, removes the queue and exits with 0.
[[noreturn]] void kel_xcvr_terminator(int sig);
// The daemon: returns 1 only when the lock cannot be set up, otherwise never returns.
int kel_xcvr_servd_main();
