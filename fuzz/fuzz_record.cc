/*
 * Turns a fuzz input into a queue record plus leftover bytes for the target, then judges the log
 * lines of a foreign record. The check reads what was captured since the last clear, so the
 * capture must be cleared before the handler runs.
 */
#include "fuzz_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "fuzz_syslog.h"

kel_serv_msg fuzz_record(const uint8_t *data, size_t size, const char *const *ours, size_t count,
                         const uint8_t **rest, size_t *rest_size) {
    kel_serv_msg msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(&msg, data, size < sizeof(msg) ? size : sizeof(msg));
    *rest = data + size;
    *rest_size = 0;
    if (size <= sizeof(msg)) return msg;
    uint8_t pick = data[sizeof(msg)];
    // With three names, byte 1 and byte 4 both pick ours[0].
    if (pick != 0 && count > 0) msg.source = ours[(pick - 1) % count];
    *rest = data + sizeof(msg) + 1;
    *rest_size = size - sizeof(msg) - 1;
    return msg;
}

void fuzz_record_check_foreign(const kel_serv_msg &msg, const char *const *own, size_t count,
                               const char *msq_name) {
    // Compares pointers, not text: an equal string at another address is still foreign.
    for (size_t i = 0; i < count; i++)
        if (msg.source == own[i]) return;
    char want[FUZZ_SYSLOG_TEXT];
    snprintf(want, sizeof(want), "Receive an unknown message %d from %s\n", msg.type, msq_name);
    size_t n = fuzz_syslog_count();
    if (n == 1 && fuzz_syslog_at(0).priority == (LOG_USER | LOG_WARNING) &&
        strcmp(fuzz_syslog_at(0).text, want) == 0)
        return;
    fprintf(stderr, "a record from a foreign source %p gave %zu lines, the first: %s", msg.source,
            n, n > 0 ? fuzz_syslog_at(0).text : "(none)\n");
    abort();
}
