// The host's side of a vboard-sandbox run.
#include "launcher_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VBOARD_LAUNCHER
#define VBOARD_LAUNCHER "vboard-sandbox"
#endif

extern char **environ;

namespace vboard::test {
namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> ptrs;
    for (std::string &s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

// Opened in the child as its fds 0, 1 and 2, to be kept across exec.
void add_stdio(posix_spawn_file_actions_t *fa, const Stdio &io) {
    if (!io.tty.empty()) {
        // Opened by the leader of a new session: its controlling terminal.
        posix_spawn_file_actions_addopen(fa, 0, io.tty.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(fa, 0, 1);
        posix_spawn_file_actions_adddup2(fa, 0, 2);
        return;
    }
    posix_spawn_file_actions_addopen(fa, 0, io.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(fa, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

}  // namespace

ScratchDir::ScratchDir() {
    char name[] = "/tmp/vboard-launcher.XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
}

ScratchDir::~ScratchDir() {
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> host_mounts() {
    std::istringstream in(read_text("/proc/self/mountinfo"));
    std::vector<std::string> mounts;
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER"
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string skip, point, word, type, source;
        f >> skip >> skip >> skip >> skip >> point;
        while (f >> word && word != "-") {
        }
        f >> type >> source;
        mounts.push_back(point + " " + type + " " + source);
    }
    std::sort(mounts.begin(), mounts.end());
    return mounts;
}

std::vector<pid_t> marked_processes(const std::string &mark) {
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (struct dirent *d = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(d->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        // A zombie's environment reads empty: only the living count.
        std::string env = read_text("/proc/" + std::string(d->d_name) + "/environ");
        std::istringstream vars(env);
        for (std::string var; std::getline(vars, var, '\0');) {
            if (var == mark) pids.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return pids;
}

std::string read_text(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool write_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has_in_order(const std::vector<std::string> &got, const std::vector<std::string> &want) {
    auto at = got.begin();
    for (const std::string &w : want) {
        at = std::find(at, got.end(), w);
        if (at == got.end()) return false;
        ++at;
    }
    return true;
}

pid_t start_launcher(const std::vector<std::string> &args, const std::string &mark,
                     const Stdio &io) {
    std::vector<std::string> argv = {VBOARD_LAUNCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(mark);
    std::vector<char *> argp = pointers(argv), envp = pointers(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    add_stdio(&fa, io);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!io.tty.empty()) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

std::optional<int> wait_exit(pid_t pid, Millis timeout) {
    bool late = false;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(timeout.count()));
        close(pidfd);
        late = ready == 0;
        if (late) kill(pid, SIGKILL);  // its sandbox dies with it
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (late) return std::nullopt;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool wait_for(const std::function<bool()> &pred, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(2));
    }
}

}  // namespace vboard::test
