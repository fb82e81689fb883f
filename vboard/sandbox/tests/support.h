// What the sandbox's own tests share: a look at the host's view of the files.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal.h"

namespace vboard::test {

inline const std::string kHelper = VBOARD_HELPER;

// The content of path as the host sees it, nullopt when it does not exist there.
inline std::optional<std::string> host_read(const std::string &path) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // Threads of a sanitizer runtime may share our fs state even here.
        if (unshare(CLONE_FS) < 0 || setns(detail::host_mnt_ns_fd(), CLONE_NEWNS) < 0) _exit(2);
        if (access(path.c_str(), F_OK) < 0) _exit(1);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        if (write(pipefd[1], s.data(), s.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline bool host_has(const std::string &path) {
    return host_read(path).has_value();
}

}  // namespace vboard::test
