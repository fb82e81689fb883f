// The handler targets' own syslog(3): each line is formatted (so that a "%s"
// of a foreign pointer faults here as it would in libc) and kept for the
// checks, and nothing reaches /dev/log.
#pragma once

#include <stddef.h>

inline constexpr size_t FUZZ_SYSLOG_LINES = 16;
inline constexpr size_t FUZZ_SYSLOG_TEXT = 256;

struct fuzz_syslog_line {
    int priority;
    char text[FUZZ_SYSLOG_TEXT];
};

// Forgets the lines kept so far.
void fuzz_syslog_clear();
// Lines since the last clear; only the first FUZZ_SYSLOG_LINES are kept.
size_t fuzz_syslog_count();
const fuzz_syslog_line &fuzz_syslog_at(size_t i);
