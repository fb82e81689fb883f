// The 32-byte record of every kel_irq_sysd queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint8_t MSG_INTR = 1;  // a source was found asserting

// Explicit reserved bytes: the record has no padding, so a zeroed record sent
// whole carries no undefined byte.
struct kel_serv_msg {
    uint8_t type;
    uint8_t reserved0[7];
    const char *source;  // sender's text; valid only inside the process
    int32_t index;
    int32_t value;
    int32_t item;
    uint8_t reserved1[4];
};
static_assert(sizeof(kel_serv_msg) == 32, "queue messages are 32 bytes");
static_assert(offsetof(kel_serv_msg, source) == 8 && offsetof(kel_serv_msg, item) == 24);

inline constexpr long KEL_SERV_MSG_SIZE = sizeof(kel_serv_msg);
inline constexpr long KEL_SERV_MSQ_DEPTH = 64;
