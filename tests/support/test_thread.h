// A thread of the code under test that never ends by itself (a service waiting
// for its next message, a poll loop), stopped when the test ends so that the
// next test in the same process does not share it.
#pragma once

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kel_test {

class TestThread {
  public:
    TestThread(void *(*fn)(void *), void *arg) : fn_(fn), arg_(arg) {
        started_ = pthread_create(&tid_, nullptr, run, this) == 0;
    }
    // Cancelled at its next cancellation point (a receive, a sleep) and joined.
    ~TestThread() { stop(); }
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    bool started() const { return started_; }
    void stop() {
        if (!started_) return;
        pthread_cancel(tid_);
        pthread_join(tid_, nullptr);
        started_ = false;
    }

  private:
    static void *run(void *self) {
        Unpoison unpoison;
        auto *t = static_cast<TestThread *>(self);
        return t->fn_(t->arg_);
    }

    // Cancellation unwinds the frames of the code under test without ASan
    // clearing their locals' redzones, and the thread's exit, which uses that
    // stack again, would trip over them: they are cleared here, from the
    // stack's end up to this frame.
    struct Unpoison {
        ~Unpoison() {
#if defined(__SANITIZE_ADDRESS__)
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
            void *low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0) {
                char *here = static_cast<char *>(__builtin_frame_address(0));
                __asan_unpoison_memory_region(low,
                                              static_cast<size_t>(here - static_cast<char *>(low)));
            }
            pthread_attr_destroy(&attr);
#endif
        }
    };

    void *(*fn_)(void *);
    void *arg_;
    pthread_t tid_{};
    bool started_ = false;
};

}  // namespace kel_test
