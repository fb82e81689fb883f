// A descriptor that closes itself when its owner goes, on every path out.
#pragma once

#include <unistd.h>

class kel_fd {
  public:
    kel_fd() = default;
    explicit kel_fd(int fd) : fd_(fd) {}
    kel_fd(const kel_fd &) = delete;
    kel_fd &operator=(const kel_fd &) = delete;
    kel_fd(kel_fd &&other) noexcept : fd_(other.release()) {}
    kel_fd &operator=(kel_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~kel_fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
