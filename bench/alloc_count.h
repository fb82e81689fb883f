/* The page that the allocation counter shares with kel-bench: the bench
 * creates the file, the preloaded counter in a daemon maps it, and counts only
 * while armed. C, for the preload; included by the bench too. */
#ifndef KEL_BENCH_ALLOC_COUNT_H
#define KEL_BENCH_ALLOC_COUNT_H

#include <stdint.h>

#define KEL_ALLOC_MAGIC 0x6b616c63u /* "kalc" */
#define KEL_ALLOC_SITES 128
#define KEL_ALLOC_ENV "KEL_BENCH_ALLOC"

enum kel_alloc_kind {
    KEL_ALLOC_MALLOC,
    KEL_ALLOC_CALLOC,
    KEL_ALLOC_REALLOC,
    KEL_ALLOC_FREE,
    KEL_ALLOC_KINDS
};

/* One caller: the return address of the call, what it called, how often. */
struct kel_alloc_site {
    uint64_t addr; /* 0: free slot */
    uint32_t kind;
    uint32_t pad;
    uint64_t calls;
};

struct kel_alloc_page {
    uint32_t magic;
    uint32_t armed;  /* set by the bench */
    uint32_t mapped; /* set by the counter once it is in place */
    uint32_t pad;
    uint64_t calls[KEL_ALLOC_KINDS];
    uint64_t unsited; /* calls that found no free site slot */
    struct kel_alloc_site sites[KEL_ALLOC_SITES];
};

#endif
