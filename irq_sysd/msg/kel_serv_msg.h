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

// The sources' names: the `source` of the interrupt dispatch's records. One
// object each, so that a service can tell them by address.
inline constexpr char KEL_SERV_SRC_VRHOT[] = "VRHOT";
inline constexpr char KEL_SERV_SRC_CPU_TEMP[] = "CPU_TEMP";
inline constexpr char KEL_SERV_SRC_SYS_TEMP[] = "SYS_TEMP";
inline constexpr char KEL_SERV_SRC_PS1[] = "PS1";
inline constexpr char KEL_SERV_SRC_PS2[] = "PS2";
inline constexpr char KEL_SERV_SRC_USB[] = "USB";
inline constexpr char KEL_SERV_SRC_PCIE[] = "PCIE";
inline constexpr char KEL_SERV_SRC_FAN[] = "FAN";

// Any root process can post on the queues, and `source` is a pointer into the
// sender's memory: a service reads the text behind it only when it is one of
// the pointers this process hands out, found here among the ones it expects
// (the source names above, or the queue name its poll thread was given).
// Returns the matching pointer, or nullptr for a record that is not ours.
inline const char *kel_serv_msg_source(const kel_serv_msg &msg, const char *const *expected,
                                       size_t count) {
    for (size_t i = 0; i < count; i++)
        if (msg.source != nullptr && msg.source == expected[i]) return expected[i];
    return nullptr;
}
