// The interrupt threads of kel_xcvr_servd: one per GPE, ports 1-16 on 0x47 and
// ports 17-32 on 0x02. Each masks the ports that signal and posts their bitmap.
#pragma once

#include <mqueue.h>
#include <stdint.h>

inline constexpr int32_t KEL_XCVR_GPE_LOW = 0x47;   // ports 1-16
inline constexpr int32_t KEL_XCVR_GPE_HIGH = 0x02;  // ports 17-32
inline constexpr int KEL_XCVR_HALF_PORTS = 16;

// What the dispatch step of one thread needs.
struct kel_xcvr_isrd_ctx {
    int first;  // first row index of the half: 0 or 16
    int32_t gpe;
    mqd_t mqd;  // this thread's write-only, non-blocking descriptor
};

// Thread start routine; the argument is the thread's row of xcvrirq_data.
void *kel_xcvr_isrd(void *row);
// Write-only, non-blocking open of the daemon's existing queue.
int open_msq(const char *name, mqd_t *mqd);
int kel_xcvr_isr(uint32_t bmap, const char *msq_name, mqd_t mqd);
// arg is a kel_xcvr_isrd_ctx; chunk is the received event line.
int kel_xcvr_isrd_dispatch(const char *chunk, void *arg);
