// Mounting, the worker threads and the inode table.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "fuse_impl.h"

namespace vboard {

uint64_t FuseServer::Impl::adopt(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(handles_mu);
    handles.insert(h.get());
    return reinterpret_cast<uint64_t>(h.release());
}

void FuseServer::Impl::drop(Handle *h) {
    {
        std::lock_guard<std::mutex> lock(handles_mu);
        handles.erase(h);
    }
    delete h;
}

fuse_ino_t FuseServer::Impl::ino_of(const std::string &path) {
    std::lock_guard<std::mutex> lock(ino_mu);
    auto [it, added] = inos.emplace(path, paths.size());
    if (added) paths.push_back(path);
    return it->second;
}

bool FuseServer::Impl::find_ino(const std::string &path, fuse_ino_t &ino) {
    std::lock_guard<std::mutex> lock(ino_mu);
    auto it = inos.find(path);
    if (it == inos.end()) return false;
    ino = it->second;
    return true;
}

std::string FuseServer::Impl::path_of(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(ino_mu);
    return ino < paths.size() ? paths[ino] : std::string();
}

namespace {

// Every request is answered at once, so there is nothing to interrupt. The
// kernel still sends an interrupt when a caller is killed mid-request, and may
// do so just after the answer: libfuse then keeps it waiting for a request that
// never comes back, and it is lost when the session ends. The worker drops
// them instead; the kernel needs no answer to an interrupt.
bool is_interrupt(const fuse_buf &buf, size_t size) {
    if ((buf.flags & FUSE_BUF_IS_FD) || size < sizeof(fuse_in_header)) return false;
    fuse_in_header in;
    memcpy(&in, buf.mem, sizeof in);
    return in.opcode == FUSE_INTERRUPT;
}

}  // namespace

// Polls the device together with the stop event, so that stop() never has to
// wake a worker blocked in read(2). One worker at a time waits for the next
// request (poll wakes every waiter, a herd that costs more than the request);
// the others are busy with theirs or queue for the turn.
void FuseServer::Impl::worker() {
    fuse_buf buf;
    memset(&buf, 0, sizeof buf);
    int fd = fuse_session_fd(se);
    for (;;) {
        int r = 0;
        {
            std::lock_guard<std::mutex> turn(receive_mu);
            struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[1].revents) break;
            if (!(p[0].revents & POLLIN)) continue;
            r = fuse_session_receive_buf(se, &buf);
        }
        if (r == -EAGAIN || r == -EINTR) continue;
        if (fuse_session_exited(se) || r < 0) break;
        if (r > 0 && !is_interrupt(buf, static_cast<size_t>(r))) fuse_session_process_buf(se, &buf);
    }
    free(buf.mem);
}

FuseServer::FuseServer(Backend &backend) : impl_(std::make_unique<Impl>(backend)) {}

FuseServer::~FuseServer() {
    stop();
}

void FuseServer::start(const std::string &mountpoint, int workers) {
    fuse_lowlevel_ops ops;
    fill_ops(ops);
    const char *argv[] = {"vboard", "-o", "fsname=vboard,allow_other"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    impl_->se = fuse_session_new(&args, &ops, sizeof ops, impl_.get());
    fuse_opt_free_args(&args);
    if (!impl_->se) throw std::runtime_error("vboard: fuse_session_new failed");
    if (fuse_session_mount(impl_->se, mountpoint.c_str()) != 0) {
        fuse_session_destroy(impl_->se);
        impl_->se = nullptr;
        throw std::runtime_error("vboard: cannot mount FUSE at " + mountpoint);
    }
    impl_->mountpoint = mountpoint;
    int fd = fuse_session_fd(impl_->se);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    for (int i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->worker(); });
}

void FuseServer::stop() {
    if (!impl_->se) return;
    uint64_t one = 1;
    if (write(impl_->stop_fd, &one, sizeof one) < 0) {
        // The eventfd cannot be full after one write; nothing to recover.
    }
    for (auto &t : impl_->workers) t.join();
    impl_->workers.clear();
    for (Handle *h : impl_->handles) delete h;
    impl_->handles.clear();
    fuse_session_unmount(impl_->se);
    fuse_session_destroy(impl_->se);
    impl_->se = nullptr;
    close(impl_->stop_fd);
    impl_->stop_fd = -1;
}

void FuseServer::invalidate(const std::string &path) {
    if (!impl_->se || path.empty() || path == "/") return;
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    fuse_ino_t pino = 0, ino = 0;
    if (impl_->find_ino(parent, pino))
        fuse_lowlevel_notify_inval_entry(impl_->se, pino, name.c_str(), name.size());
    if (impl_->find_ino(path, ino)) fuse_lowlevel_notify_inval_inode(impl_->se, ino, 0, 0);
}

}  // namespace vboard
