#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ops_test {

using Clock = std::chrono::steady_clock;

Child::Child(const std::vector<std::string> &argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

bool Child::read_some(int timeout_ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::read_until(const std::function<bool(const std::string &)> &pred,
                       std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!pred(out_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count()) + 1)) return pred(out_);
    }
    return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto left_ms = [&deadline] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    while (fd_ >= 0 && left_ms() > 0) read_some(left_ms());
    if (reaped_) return std::nullopt;
    // A pidfd turns readable when the child ends: no polling loop.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    struct pollfd p = {pidfd, POLLIN, 0};
    int r = poll(&p, 1, left_ms());
    close(pidfd);
    if (r != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout) {
    Child c(argv);
    RunResult r;
    r.status = c.wait(timeout);
    r.output = c.output();
    return r;
}

}  // namespace ops_test
