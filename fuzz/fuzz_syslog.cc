/*
 * Stands in for libc's syslog: both entry points format their line through one helper into a fixed
 * array that the checks read back.
 */
#include "fuzz_syslog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

namespace {

fuzz_syslog_line lines[FUZZ_SYSLOG_LINES];
size_t line_num;

void keep(int priority, const char *fmt, va_list ap) {
    char text[FUZZ_SYSLOG_TEXT];
    // Formatted before the capacity test, so the arguments of a line that won't be stored are read
    // too.
    vsnprintf(text, sizeof(text), fmt, ap);
    if (line_num < FUZZ_SYSLOG_LINES) {
        lines[line_num].priority = priority;
        memcpy(lines[line_num].text, text, sizeof(text));
    }
    // Counts unstored lines as well: 17 calls give 17, with 16 kept.
    line_num++;
}

}  // namespace

extern "C" void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep(priority, fmt, ap);
    va_end(ap);
}

// The fortified entry, should the daemons be built with _FORTIFY_SOURCE.
extern "C" void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep(priority, fmt, ap);
    va_end(ap);
}

void fuzz_syslog_clear() {
    line_num = 0;
}

size_t fuzz_syslog_count() {
    return line_num;
}

const fuzz_syslog_line &fuzz_syslog_at(size_t i) {
    // i must be below both the count and FUZZ_SYSLOG_LINES; clearing leaves old text in place.
    return lines[i];
}
