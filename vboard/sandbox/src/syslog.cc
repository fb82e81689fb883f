// The syslog capture: a datagram socket at /dev/log drained by its own thread.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal.h"
#include "syslog_impl.h"

namespace vboard {
namespace detail {
namespace {

// glibc stamps "Mmm dd hh:mm:ss " after the priority.
bool timestamp_at(std::string_view s) {
    return s.size() >= 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' &&
           s[15] == ' ';
}

}  // namespace

LogLine parse_syslog(std::string_view d) {
    LogLine line;
    line.priority = -1;
    size_t close = d.find('>');
    if (d.size() < 3 || d[0] != '<' || close == std::string_view::npos || close < 2 || close > 4) {
        line.text = std::string(d);
        return line;
    }
    int prio = 0;
    for (size_t i = 1; i < close; ++i) {
        if (d[i] < '0' || d[i] > '9') {
            line.text = std::string(d);
            return line;
        }
        prio = prio * 10 + (d[i] - '0');
    }
    line.priority = prio;
    std::string_view rest = d.substr(close + 1);
    if (timestamp_at(rest)) rest.remove_prefix(16);
    size_t colon = rest.find(": ");
    size_t space = rest.find(' ');
    if (colon == std::string_view::npos || space < colon) {
        line.text = std::string(rest);
        return line;
    }
    std::string_view tag = rest.substr(0, colon);
    size_t bracket = tag.find('[');
    if (bracket != std::string_view::npos && tag.back() == ']') tag = tag.substr(0, bracket);
    line.ident = std::string(tag);
    line.text = std::string(rest.substr(colon + 2));
    return line;
}

}  // namespace detail

Syslog::Impl::~Impl() {
    stop();
}

void Syslog::Impl::start(const std::string &path) {
    unlink(path.c_str());
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) detail::fail(errno, "socket for", path);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) detail::fail(ENAMETOOLONG, "bind", path);
    path.copy(addr.sun_path, path.size());
    if (bind(sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0)
        detail::fail(errno, "bind", path);
    chmod(path.c_str(), 0666);
    int size = 4 << 20;
    if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0)
        setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) detail::fail(errno, "eventfd for", path);
    path_ = path;
    reader_ = std::thread([this] { run(); });
    // Above the daemons' real-time threads, so that their syslog() never waits on us.
    struct sched_param sp = {};
    sp.sched_priority = 95;
    pthread_setschedparam(reader_.native_handle(), SCHED_FIFO, &sp);
}

void Syslog::Impl::stop() {
    if (reader_.joinable()) {
        uint64_t one = 1;
        if (::write(wake_, &one, sizeof(one)) < 0) {
        }
        reader_.join();
    }
    if (sock_ >= 0) close(sock_);
    if (wake_ >= 0) close(wake_);
    if (!path_.empty()) unlink(path_.c_str());
    sock_ = wake_ = -1;
    path_.clear();
}

void Syslog::Impl::run() {
    std::vector<char> buf(65536);
    for (;;) {
        struct pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // What was sent before stop() still arrives.
        receive(buf);
        if (p[1].revents) return;
    }
}

void Syslog::Impl::receive(std::vector<char> &buf) {
    std::vector<LogLine> got;
    for (;;) {
        ssize_t n = recv(sock_, buf.data(), buf.size(), 0);
        if (n < 0) break;
        got.push_back(detail::parse_syslog(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
    if (got.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (LogLine &l : got) {
            if (sink_)
                sink_(l);
            else
                lines_.push_back(std::move(l));
        }
    }
    cv_.notify_all();
}

// pred sees a private copy, so it may call back into the Syslog (count(),
// lines()); the copy only grows by what arrived since the last look.
bool Syslog::Impl::wait(const std::function<bool(const std::vector<LogLine> &)> &pred,
                        Millis timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<LogLine> seen;
    uint64_t seen_epoch = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (seen_epoch != epoch_) {
            seen.clear();
            seen_epoch = epoch_;
        }
        seen.insert(seen.end(), lines_.begin() + static_cast<ptrdiff_t>(seen.size()), lines_.end());
        uint64_t epoch = epoch_;
        size_t size = lines_.size();
        lock.unlock();
        if (pred(seen)) return true;
        lock.lock();
        bool news = cv_.wait_until(lock, deadline,
                                   [&] { return epoch_ != epoch || lines_.size() != size; });
        if (!news) {
            lock.unlock();
            return false;
        }
    }
}

Syslog::Syslog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Syslog::~Syslog() = default;

std::vector<LogLine> Syslog::lines() const {
    std::lock_guard<std::mutex> lock(impl_->mu_);
    return impl_->lines_;
}

namespace {
bool matches(const LogLine &l, const std::string &text, int priority) {
    return l.text == text && (priority < 0 || l.priority == priority);
}
}  // namespace

bool Syslog::wait_for(const std::string &text, int priority, Millis timeout) const {
    return impl_->wait(
        [&](const std::vector<LogLine> &ls) {
            for (const LogLine &l : ls)
                if (matches(l, text, priority)) return true;
            return false;
        },
        timeout);
}

bool Syslog::wait_until(const std::function<bool(const std::vector<LogLine> &)> &pred,
                        Millis timeout) const {
    return impl_->wait(pred, timeout);
}

size_t Syslog::count(const std::string &text, int priority) const {
    std::lock_guard<std::mutex> lock(impl_->mu_);
    size_t n = 0;
    for (const LogLine &l : impl_->lines_)
        if (matches(l, text, priority)) ++n;
    return n;
}

void Syslog::clear() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu_);
        impl_->lines_.clear();
        ++impl_->epoch_;
    }
    impl_->cv_.notify_all();
}

void Syslog::forward_to(std::function<void(const LogLine &)> sink) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu_);
        impl_->sink_ = std::move(sink);
        if (!impl_->sink_) return;
        for (const LogLine &l : impl_->lines_) impl_->sink_(l);
        impl_->lines_.clear();
        ++impl_->epoch_;
    }
    impl_->cv_.notify_all();
}

std::string Syslog::dump() const {
    std::string out;
    for (const LogLine &l : lines()) {
        out += "<" + std::to_string(l.priority) + "> " + l.ident + ": " + l.text;
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    return out;
}

}  // namespace vboard
