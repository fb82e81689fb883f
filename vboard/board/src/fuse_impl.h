// Internals of FuseServer shared by its files.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend.h"
#include "fuse_server.h"

namespace vboard {

// One open file or directory.
struct Handle {
    std::mutex mu;
    std::string path;
    NodeKind kind = NodeKind::kAttr;
    std::string snapshot;  // what reads of this open see until the next read at 0
    bool have_snapshot = false;
    int addr = 0;  // i2c-dev: slave address set by I2C_SLAVE(_FORCE)
    std::vector<DirEntry> entries;
};

struct FuseServer::Impl {
    explicit Impl(Backend &b) : backend(b) {}

    Backend &backend;
    fuse_session *se = nullptr;
    std::string mountpoint;
    std::vector<std::thread> workers;
    int stop_fd = -1;
    std::mutex receive_mu;  // whose turn it is to wait for a request

    std::mutex ino_mu;
    std::vector<std::string> paths{"", "/"};  // index: inode number
    std::unordered_map<std::string, fuse_ino_t> inos{{"/", FUSE_ROOT_ID}};

    // Open handles; those whose release never came (the kernel sends it after
    // close(2) returns) are freed at stop().
    std::mutex handles_mu;
    std::unordered_set<Handle *> handles;
    uint64_t adopt(std::unique_ptr<Handle> h);
    void drop(Handle *h);

    fuse_ino_t ino_of(const std::string &path);
    bool find_ino(const std::string &path, fuse_ino_t &ino);
    std::string path_of(fuse_ino_t ino);
    void worker();

    static Impl &of(fuse_req_t req) { return *static_cast<Impl *>(fuse_req_userdata(req)); }
};

void fill_ops(fuse_lowlevel_ops &ops);
// i2c-dev ioctls on an open node (i2c_ioctl.cc).
void i2c_ioctl(fuse_req_t req, Handle &h, unsigned cmd, void *arg, unsigned flags);

}  // namespace vboard
