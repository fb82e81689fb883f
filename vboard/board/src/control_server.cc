#include "control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "control.h"

namespace vboard {

namespace {

sockaddr_un address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) throw std::invalid_argument("socket path too long");
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

void send_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ControlServer::ControlServer(Board &board, std::string path)
    : board_(board), path_(std::move(path)) {
    sockaddr_un a = address(path_);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    unlink(path_.c_str());
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        listen(listen_fd_, 16) < 0) {
        int err = errno;
        close(listen_fd_);
        throw std::system_error(err, std::generic_category(), "listen on " + path_);
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

ControlServer::~ControlServer() {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
        // An eventfd written once cannot be full.
    }
    thread_.join();
    close(stop_fd_);
    close(listen_fd_);
    unlink(path_.c_str());
}

// Every client's lines are answered as they complete; a last line without a
// newline is answered when the client ends its sending side.
void ControlServer::run() {
    std::map<int, std::string> clients;
    for (;;) {
        std::vector<pollfd> p = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto &c : clients) p.push_back({c.first, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (p[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients[fd];
        }
        for (size_t i = 2; i < p.size(); ++i) {
            if (!p[i].revents) continue;
            int fd = p[i].fd;
            std::string &buf = clients[fd];
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) buf.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
                send_all(fd, control::execute(board_, buf.substr(0, nl)));
            if (n <= 0) {
                if (!buf.empty()) send_all(fd, control::execute(board_, buf));
                close(fd);
                clients.erase(fd);
            }
        }
    }
    for (const auto &c : clients) close(c.first);
}

std::string control_request(const std::string &path, const std::string &line) {
    sockaddr_un a = address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        std::string err =
            std::string("error: cannot reach ") + path + ": " + strerror(errno) + "\n";
        if (fd >= 0) close(fd);
        return err;
    }
    send_all(fd, line + "\n");
    shutdown(fd, SHUT_WR);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace vboard
