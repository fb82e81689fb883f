// The acpid line scanner on arbitrary byte streams cut into arbitrary
// receives. Input: 8 bytes that choose the receive sizes (1 to 38, the size
// the event loop asks for), then the stream. Each receive is a buffer of its
// own exact size, so that a read past it is an ASan report. The events must
// be the lines (the last one may lack its newline) whose first 37 characters
// are the expected line, whatever follows them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kel_board_paths.h"
#include "kel_gpe_line_scanner.h"

namespace {

constexpr size_t kSizeBytes = 8;

// Counted from the whole stream at once, line by line.
size_t expected_events(const char *line, const uint8_t *s, size_t n) {
    size_t events = 0;
    for (size_t start = 0; start < n;) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(s + start, '\n', n - start));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - s) : n;
        if (end - start >= KEL_GPE_LINE_LEN && memcmp(s + start, line, KEL_GPE_LINE_LEN) == 0)
            events++;
        start = end + 1;
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kSizeBytes) return 0;
    const uint8_t *sizes = data;
    const uint8_t *stream = data + kSizeBytes;
    size_t n = size - kSizeBytes;

    // Exactly the line and its NUL, as kel_gpe_listener holds it.
    char *line = static_cast<char *>(malloc(KEL_GPE_LINE_SIZE));
    snprintf(line, KEL_GPE_LINE_SIZE, KEL_GPE_LINE_FMT, 0x47);

    kel_gpe_line_scanner sc;
    size_t events = 0;
    for (size_t off = 0, i = 0; off < n; i++) {
        size_t got = 1 + sizes[i % kSizeBytes] % KEL_GPE_LINE_SIZE;
        if (got > n - off) got = n - off;
        char *buf = static_cast<char *>(malloc(got));
        memcpy(buf, stream + off, got);
        size_t pos = 0;
        // As the event loop does: after an event the rest of the receive is scanned on.
        while (kel_gpe_line_scan(&sc, line, buf, got, &pos)) {
            events++;
            if (pos > got) abort();
        }
        if (pos != got) abort();
        free(buf);
        off += got;
    }

    size_t want = expected_events(line, stream, n);
    if (events != want) {
        fprintf(stderr, "scanner reported %zu events, the stream holds %zu\n", events, want);
        abort();
    }
    free(line);
    return 0;
}
