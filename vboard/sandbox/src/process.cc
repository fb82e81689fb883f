// Processes of the sandbox's PID namespace, found through its own /proc.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

extern char **environ;

namespace vboard::detail {
namespace {

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t session = 0;
    unsigned long long start = 0;
    std::string comm;
};

// /proc/PID/stat: "pid (comm) state ppid pgrp session ... starttime(22) ...".
std::optional<ProcStat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s)) return std::nullopt;
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    ProcStat st;
    st.pid = pid;
    st.comm = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 2));
    long ppid = 0, pgrp = 0, session = 0;
    rest >> st.state >> ppid >> pgrp >> session;
    st.session = static_cast<pid_t>(session);
    std::string skip;
    for (int field = 7; field < 22 && rest >> skip; ++field) {
    }
    rest >> st.start;
    return st;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (struct dirent *d = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(d->d_name, &end, 10);
        if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return pids;
}

bool live(char state) {
    return state != 'Z' && state != 'X' && state != 'x';
}

// Sanitizer reports of the spawned binaries go to files the Sandbox collects.
std::vector<std::string> child_environment(const std::string &sanitizer_dir) {
    std::vector<std::string> env;
    const char *names[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};
    const char *files[] = {"asan", "ubsan", "tsan", "lsan"};
    for (char **e = environ; *e != nullptr; ++e) {
        std::string var = *e;
        bool ours = false;
        for (const char *n : names) ours = ours || var.rfind(std::string(n) + "=", 0) == 0;
        if (!ours || sanitizer_dir.empty()) env.push_back(var);
    }
    if (sanitizer_dir.empty()) return env;
    for (size_t i = 0; i < 4; ++i) {
        const char *old = getenv(names[i]);
        std::string opts = old != nullptr && *old != '\0' ? std::string(old) + ":" : "";
        env.push_back(std::string(names[i]) + "=" + opts + "log_path=" + sanitizer_dir + "/" +
                      files[i]);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> ptrs;
    for (std::string &s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string> &argv, const std::string &sanitizer_dir) {
    if (argv.empty()) fail(EINVAL, "spawn", "(no argv)");
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(sanitizer_dir);
    std::vector<char *> argp = pointers(args), envp = pointers(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The daemon under test gets nothing of ours beyond its standard streams
    // (the test runner's log, pipes, the capture's sockets).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail(rc, "spawn", argv[0]);
    return pid;
}

// A daemonised process is a session leader; the launcher it forked from, or a
// child it forks, is not. Among equals the oldest wins.
std::optional<pid_t> find_process_now(const std::string &name) {
    std::string comm = name.substr(0, 15);
    std::optional<ProcStat> best;
    auto better = [](const ProcStat &a, const ProcStat &b) {
        bool la = a.session == a.pid, lb = b.session == b.pid;
        if (la != lb) return la;
        return a.start < b.start || (a.start == b.start && a.pid < b.pid);
    };
    for (pid_t pid : all_pids()) {
        if (pid == getpid()) continue;
        std::optional<ProcStat> st = read_stat(pid);
        if (!st || st->comm != comm || !live(st->state)) continue;
        if (!best || better(*st, *best)) best = st;
    }
    if (!best) return std::nullopt;
    return best->pid;
}

bool process_alive(pid_t pid) {
    std::optional<ProcStat> st = read_stat(pid);
    return st && live(st->state);
}

void kill_all_others(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool others = false;
        for (pid_t pid : all_pids()) {
            if (pid == getpid()) continue;
            others = true;
            kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!others || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(Millis(2));
    }
}

}  // namespace vboard::detail
