/* An LD_PRELOAD counter of malloc, calloc, realloc and free (the aligned
 * variants count as malloc), for kel-bench. It maps the page named by
 * KEL_BENCH_ALLOC and counts calls, by caller, while the bench has armed it;
 * the allocator itself is glibc's, reached through its __libc_ entry points so
 * that no lookup is needed before the first allocation. */
#define _GNU_SOURCE
#include "alloc_count.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t align, size_t size);

static struct kel_alloc_page *page;

/* Lock-free: a site slot is claimed once by compare-and-swap of its address. */
static void note(int kind, void *caller) {
    struct kel_alloc_page *p = page;
    if (p == NULL || __atomic_load_n(&p->armed, __ATOMIC_RELAXED) == 0) return;
    __atomic_fetch_add(&p->calls[kind], 1, __ATOMIC_RELAXED);
    uint64_t addr = (uint64_t)(uintptr_t)caller;
    for (int i = 0; i < KEL_ALLOC_SITES; i++) {
        struct kel_alloc_site *s = &p->sites[i];
        uint64_t cur = __atomic_load_n(&s->addr, __ATOMIC_ACQUIRE);
        if (cur == 0) {
            uint64_t none = 0;
            if (__atomic_compare_exchange_n(&s->addr, &none, addr, 0, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                __atomic_store_n(&s->kind, (uint32_t)kind, __ATOMIC_RELAXED);
                cur = addr;
            } else {
                cur = none;
            }
        }
        if (cur == addr) {
            __atomic_fetch_add(&s->calls, 1, __ATOMIC_RELAXED);
            return;
        }
    }
    __atomic_fetch_add(&p->unsited, 1, __ATOMIC_RELAXED);
}

/* Runs before the daemon's main. The variables go, so that the programs the
 * daemon starts (the fan-control script's shell) count nothing. */
__attribute__((constructor)) static void counter_map(void) {
    const char *path = getenv(KEL_ALLOC_ENV);
    if (path == NULL) return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    unsetenv(KEL_ALLOC_ENV);
    unsetenv("LD_PRELOAD");
    if (fd < 0) return;
    void *m = mmap(NULL, sizeof(struct kel_alloc_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return;
    page = (struct kel_alloc_page *)m;
    if (page->magic != KEL_ALLOC_MAGIC) {
        page = NULL;
        return;
    }
    __atomic_store_n(&page->mapped, 1, __ATOMIC_RELEASE);
}

void *malloc(size_t size) {
    note(KEL_ALLOC_MALLOC, __builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    note(KEL_ALLOC_CALLOC, __builtin_return_address(0));
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) {
    note(KEL_ALLOC_REALLOC, __builtin_return_address(0));
    return __libc_realloc(p, size);
}

void free(void *p) {
    note(KEL_ALLOC_FREE, __builtin_return_address(0));
    __libc_free(p);
}

void *memalign(size_t align, size_t size) {
    note(KEL_ALLOC_MALLOC, __builtin_return_address(0));
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size) {
    note(KEL_ALLOC_MALLOC, __builtin_return_address(0));
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size) {
    note(KEL_ALLOC_MALLOC, __builtin_return_address(0));
    if (align < sizeof(void *) || (align & (align - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(align, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}
