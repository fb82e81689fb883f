// A pthread mutex that clang's thread-safety analysis (-Wthread-safety) can
// follow, and the annotations that tie data and functions to it. Under gcc the
// annotations expand to nothing.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define KEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KEL_THREAD_ANNOTATION(capability(x))
#define GUARDED_BY(x) KEL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Statically initialised, so that a lock at namespace scope needs no start-up
// step; never recursive.
struct CAPABILITY("mutex") kel_mutex {
    pthread_mutex_t native = PTHREAD_MUTEX_INITIALIZER;

    void lock() ACQUIRE() { pthread_mutex_lock(&native); }
    void unlock() RELEASE() { pthread_mutex_unlock(&native); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&native) == 0; }
    // Creates the mutex afresh, destroyed first so that a second start-up in
    // one process is well defined; only while no thread holds or waits on it.
    // 0 or the negated error number.
    int reinit() EXCLUDES(this) {
        pthread_mutex_destroy(&native);
        int err = pthread_mutex_init(&native, nullptr);
        return err == 0 ? 0 : -err;
    }
};
