// Debian's acpid, fed through a FIFO that we hold open for writing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "internal.h"

#ifndef VBOARD_ACPID
#define VBOARD_ACPID "/usr/sbin/acpid"
#endif

namespace vboard::detail {
namespace {

constexpr const char *kSocket = "/var/run/acpid.socket";
constexpr Millis kStartWait{5000};

bool accepts_connections() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string(kSocket).copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Inodes of the sockets a process holds open.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return inodes;
    while (struct dirent *e = readdir(d)) {
        char target[64];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long ino = 0;
        if (sscanf(target, "socket:[%lu]", &ino) == 1) inodes.insert(ino);
    }
    closedir(d);
    return inodes;
}

// Walks one sock_diag reply; counts connected stream sockets among inodes whose
// peer has not gone (a closed peer leaves its partner fully shut down).
int count_open(const char *buf, size_t len, const std::set<unsigned long> &inodes, bool *done) {
    int n = 0;
    for (auto *h = reinterpret_cast<const struct nlmsghdr *>(buf); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
            *done = true;
            return n;
        }
        auto *m = static_cast<const struct unix_diag_msg *>(NLMSG_DATA(h));
        if (m->udiag_type != SOCK_STREAM || m->udiag_state != TCP_ESTABLISHED ||
            inodes.count(m->udiag_ino) == 0)
            continue;
        int shutdown = 0;
        int rlen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
        for (auto *a = reinterpret_cast<const struct rtattr *>(m + 1); RTA_OK(a, rlen);
             a = RTA_NEXT(a, rlen)) {
            if (a->rta_type == UNIX_DIAG_SHUTDOWN)
                shutdown = *static_cast<const unsigned char *>(RTA_DATA(a));
        }
        if (shutdown == 0) ++n;
    }
    return n;
}

int diag_count(const std::set<unsigned long> &inodes) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        struct nlmsghdr h;
        struct unix_diag_req r;
    } req = {};
    req.h.nlmsg_len = sizeof(req);
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.sdiag_family = AF_UNIX;
    req.r.udiag_states = 1u << TCP_ESTABLISHED;
    if (send(fd, &req, sizeof(req), 0) < 0) {
        close(fd);
        return -1;
    }
    alignas(struct nlmsghdr) char buf[32768];
    int n = 0;
    bool done = false;
    while (!done) {
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0) break;
        n += count_open(buf, static_cast<size_t>(got), inodes, &done);
    }
    close(fd);
    return n;
}

}  // namespace

Acpid::~Acpid() {
    stop_locked();
    if (fifo_fd_ >= 0) close(fifo_fd_);
}

void Acpid::start(Tmpfs &fs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_locked()) return;
    fs.make_dirs(dir_ + "/rules.d");
    if (fifo_fd_ < 0) {
        if (mkfifo(fifo().c_str(), 0600) < 0 && errno != EEXIST) fail(errno, "mkfifo", fifo());
        // Held open read-write for good: acpid waits for a writer, and quits
        // when the last one goes.
        fifo_fd_ = open(fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo_fd_ < 0) fail(errno, "open", fifo());
    }
    drain();
    unlink(kSocket);
    pid_ = spawn_process({VBOARD_ACPID, "-f", "-e", fifo(), "-s", kSocket, "-c", dir_ + "/rules.d",
                          "-p", dir_ + "/acpid.pid", "-L", dir_ + "/lock"},
                         "");
    if (!wait_until([&] { return accepts_connections() || !process_alive(pid_); }, kStartWait) ||
        !process_alive(pid_)) {
        stop_locked();
        fail(ECHILD, "acpid did not come up on", kSocket);
    }
}

void Acpid::stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_locked();
}

void Acpid::stop_locked() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    unlink(kSocket);
    drain();
}

bool Acpid::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_locked();
}

bool Acpid::running_locked() const {
    return pid_ > 0 && process_alive(pid_);
}

// What was written while acpid was down is not for the next one.
void Acpid::drain() {
    if (fifo_fd_ < 0) return;
    char buf[4096];
    while (read(fifo_fd_, buf, sizeof(buf)) > 0) {
    }
}

void Acpid::write(const std::string &bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fifo_fd_ < 0) fail(ENOENT, "acpid was never started:", fifo());
    auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fifo_fd_, bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline)
            fail(errno, "write", fifo());
        struct pollfd p = {fifo_fd_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

int Acpid::clients() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_locked()) return 0;
    return diag_count(socket_inodes(pid_));
}

}  // namespace vboard::detail
