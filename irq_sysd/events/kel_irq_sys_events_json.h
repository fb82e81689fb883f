// The counts of kel_irq_sys_events and their text in events.json: one entry a
// line, written into the caller's buffer, nothing allocated.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kel_board_paths.h"
#include "kel_irq_sys_events.h"

// The interrupt sources in the order of the daemon's table.
inline constexpr int KEL_IRQ_SYS_EVENTS_SRC_NUM = 8;

struct kel_event_count {
    uint64_t count;
    int64_t last_sec;  // CLOCK_REALTIME of the last one; meaningless while count is 0
    int32_t last_nsec;
};

struct kel_irq_sys_event_counts {
    kel_event_count irq[KEL_IRQ_SYS_EVENTS_SRC_NUM];
    kel_event_count psu[KEL_PSU_NUM][KEL_PSU_EV_NUM];
    kel_event_count tray[KEL_FAN_TRAY_NUM][KEL_TRAY_EV_NUM];
};

// Who counted: the daemon's process and when it started (CLOCK_REALTIME).
struct kel_irq_sys_event_origin {
    pid_t pid;
    int64_t start_sec;
    int32_t start_nsec;
};

// The interrupt source names, as the daemon logs them, by count index.
extern const char *const kel_irq_sys_events_src_names[KEL_IRQ_SYS_EVENTS_SRC_NUM];

// Writes the document into buf: its length, or -ENOSPC when it does not fit.
int kel_irq_sys_events_format(const kel_irq_sys_event_counts &counts,
                              const kel_irq_sys_event_origin &origin, char *buf, size_t size);
