// The acpid event-line scanner of the GPE event loop.
#pragma once

#include <stddef.h>

#include "kel_sys_serv_gpe.h"

// acpid writes a line's 37 characters and its newline in separate writes, and
// several lines may share one receive or be split across two. The scanner keeps
// the line in progress across receives and reports an event as soon as its 37
// characters match; the rest of a line (its newline, or the tail of a longer
// line) and every line that does not match are skipped up to their newline.
struct kel_gpe_line_scanner {
    size_t len = 0;         // characters of the current line matched so far
    bool skipping = false;  // the current line is foreign, over-long or counted
};

// Consumes bytes from buf[*pos] up to n; true when an event line completed.
inline bool kel_gpe_line_scan(kel_gpe_line_scanner *sc, const char *expected, const char *buf,
                              size_t n, size_t *pos) {
    while (*pos < n) {
        char c = buf[(*pos)++];
        if (c == '\n') {
            *sc = kel_gpe_line_scanner{};
            continue;
        }
        if (sc->skipping) continue;
        if (c != expected[sc->len]) {
            sc->skipping = true;
            continue;
        }
        if (++sc->len == KEL_GPE_LINE_LEN) {
            sc->skipping = true;  // counted once; its newline ends it
            return true;
        }
    }
    return false;
}
