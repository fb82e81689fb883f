// The board on the namespaces it was started in (vboard serve inside
// vboard-sandbox): plain mkdir and bind mounts, and an acpid of its own unless
// one already relays a FIFO of the sandbox.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "host.h"

extern char **environ;

namespace vboard {

namespace {

constexpr const char *kAcpidSocket = "/var/run/acpid.socket";
constexpr const char *kSandboxFifo = "/run/vboard/acpid/events";
constexpr const char *kOwnDir = "/run/vboard/serve-acpid";

[[noreturn]] void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void mkdirs(const std::string &path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) fail("mkdir " + part);
        if (at == std::string::npos) break;
    }
}

bool socket_answers(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class DirectHost : public Host {
  public:
    ~DirectHost() override {
        stop_acpid();
        if (fifo_fd_ >= 0) close(fifo_fd_);
        for (auto it = binds_.rbegin(); it != binds_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
    void make_dir(const std::string &path) override { mkdirs(path); }
    void bind(const std::string &src, const std::string &dst) override {
        struct stat st;
        if (::stat(src.c_str(), &st) < 0) fail("bind source " + src);
        mkdirs(dst.substr(0, dst.rfind('/')));
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(dst.c_str(), 0755) < 0 && errno != EEXIST) fail("mkdir " + dst);
        } else {
            int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) fail("create " + dst);
            close(fd);
        }
        if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) < 0)
            fail("bind " + src + " on " + dst);
        binds_.push_back(dst);
    }
    void write_file(const std::string &path, const std::string &content, mode_t mode) override {
        mkdirs(path.substr(0, path.rfind('/')));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) fail("create " + path);
        bool ok =
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        fchmod(fd, mode);
        close(fd);
        if (!ok) fail("write " + path);
    }
    bool acpid_running() override {
        if (!socket_answers(kAcpidSocket)) return false;
        // Someone else's acpid: the sandbox's, which relays its own FIFO.
        if (fifo_fd_ < 0) fifo_fd_ = ::open(kSandboxFifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_fd_ < 0) fail(std::string("acpid runs, but not on ") + kSandboxFifo);
        return true;
    }
    void start_acpid() override;
    void stop_acpid() override {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void acpid_event(const std::string &line) override {
        std::string bytes = line + "\n";
        if (fifo_fd_ < 0 || ::write(fifo_fd_, bytes.data(), bytes.size()) < 0) fail("acpid event");
    }

  private:
    std::vector<std::string> binds_;
    int fifo_fd_ = -1;
    pid_t pid_ = -1;
};

// acpid blocks until its FIFO has a writer and ends when the last one goes:
// we hold it open for reading and writing from before the start.
void DirectHost::start_acpid() {
    std::string dir = kOwnDir, fifo = dir + "/events", rules = dir + "/rules.d";
    mkdirs(rules);
    if (mkfifo(fifo.c_str(), 0600) < 0 && errno != EEXIST) fail("mkfifo " + fifo);
    fifo_fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) fail("open " + fifo);
    std::string pidfile = dir + "/acpid.pid", lock = dir + "/acpid.lock";
    std::vector<std::string> args = {
        "/usr/sbin/acpid", "-f", "-e", fifo, "-s", kAcpidSocket, "-c", rules, "-p",
        pidfile,           "-L", lock};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
        errno = err;
        fail("start acpid");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!socket_answers(kAcpidSocket)) {
        if (std::chrono::steady_clock::now() > deadline) {
            errno = ETIMEDOUT;
            fail("acpid socket");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::unique_ptr<Host> direct_host() {
    return std::make_unique<DirectHost>();
}

}  // namespace vboard
