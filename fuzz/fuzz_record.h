// The record of a kel_irq_sysd queue as a fuzz input gives it, and the check
// that a record from a foreign source is only reported.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kel_serv_msg.h"

// The receive's view of an input: its first 32 bytes, zero-filled when short.
// Byte 32, when present and not 0, replaces the arbitrary source by ours[b - 1]
// (modulo count), so that the services' own paths are reached as well.
// *rest gets the bytes that follow, for the target's board state.
kel_serv_msg fuzz_record(const uint8_t *data, size_t size, const char *const *ours, size_t count,
                         const uint8_t **rest, size_t *rest_size);

// A record whose source is none of own gets one line and no more: the
// warning "Receive an unknown message %d from %s\n" with its type and the
// queue's name. Aborts otherwise.
void fuzz_record_check_foreign(const kel_serv_msg &msg, const char *const *own, size_t count,
                               const char *msq_name);
