// Host-wide slots for live sandboxes, held as abstract socket names.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal.h"

namespace vboard::detail {
namespace {

constexpr rlim_t kQueueBytesPerSandbox = 64 * 1024;
constexpr int kMaxSlots = 256;

// Binds the slot's name; the kernel refuses a name that is held.
int take(int slot) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "vboard-sandbox-slot-%d", slot);
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0) return fd;
    close(fd);
    return -1;
}

}  // namespace

int HostSlot::count() {
    struct rlimit rl = {};
    if (getrlimit(RLIMIT_MSGQUEUE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxSlots;
    // One in reserve for the queues tests make themselves.
    rlim_t n = rl.rlim_cur / kQueueBytesPerSandbox;
    return n <= 2 ? 1 : n - 1 > kMaxSlots ? kMaxSlots : static_cast<int>(n - 1);
}

HostSlot::HostSlot(Millis timeout) {
    const int n = count();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (int slot = 0; slot < n && fd_ < 0; ++slot) fd_ = take(slot);
        if (fd_ >= 0) return;
        if (std::chrono::steady_clock::now() >= deadline)
            fail(EBUSY, "all " + std::to_string(n) + " sandbox slots of this host are taken:",
                 "POSIX queue memory of the user is shared by all sandboxes");
        std::this_thread::sleep_for(Millis(10));
    }
}

HostSlot::~HostSlot() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace vboard::detail
