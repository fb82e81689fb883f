// Serves a Backend as one FUSE filesystem on threads of this process.
//
// Attribute files behave like sysfs: direct I/O, one store per write(2) with
// the offset ignored, a fresh text for every read at offset 0. i2c-dev nodes
// answer the i2c-dev ioctls (see i2c_ioctl.cc).
#pragma once

#include <memory>
#include <string>

namespace vboard {

class Backend;

class FuseServer {
  public:
    explicit FuseServer(Backend &backend);
    ~FuseServer();
    FuseServer(const FuseServer &) = delete;
    FuseServer &operator=(const FuseServer &) = delete;

    // Mounts at mountpoint (an existing directory) and starts the workers.
    void start(const std::string &mountpoint, int workers = 4);
    void stop();
    // Makes the kernel forget what it cached of path (an entry that vanished).
    void invalidate(const std::string &path);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
