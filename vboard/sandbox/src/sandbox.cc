// The Sandbox: shadows of the board's trees, the queue limits, the syslog
// capture, acpid and the processes a test starts.
#include "vboard/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal.h"
#include "syslog_impl.h"

namespace vboard {
namespace {

constexpr const char *kWork = "/run/vboard";
constexpr const char *kSanitizerDir = "/run/vboard/sanitizer";
constexpr Millis kStopWait{5000};
constexpr Millis kSlotWait{240000};

std::atomic<bool> g_live{false};
std::atomic<int> g_findings{0};
FindingHandler g_finding_handler;

// Without a handler of the caller's, a finding is written out and remembered
// for the exit status.
void report(const std::string &finding) {
    if (g_finding_handler) {
        g_finding_handler(finding);
        return;
    }
    bool newline = !finding.empty() && finding.back() == '\n';
    fprintf(stderr, "vboard: %s%s", finding.c_str(), newline ? "" : "\n");
    ++g_findings;
}

bool keep_any(const std::string &, mode_t) {
    return true;
}

// /dev: our own log socket and queue and shared-memory filesystems.
bool keep_dev(const std::string &name, mode_t type) {
    return type != S_IFSOCK && name != "log" && name != "mqueue" && name != "shm";
}

// /run: not the host's acpid, nor util-linux's mount table.
bool keep_run(const std::string &name, mode_t type) {
    return type != S_IFSOCK && name != "mount" && name.rfind("acpid", 0) != 0 && name != "vboard";
}

void write_sysctl(const std::string &path, const std::string &value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    if (!out) detail::fail(EIO, "write", path);
}

std::string slurp(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) detail::fail(errno, "open", path);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            detail::fail(err, "read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// The report without the leak check's notes about threads it could not stop
// at exit (threads ending at the same moment): those are no finding.
std::string findings(const std::string &report) {
    std::string kept;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t end = report.find('\n', pos);
        end = end == std::string::npos ? report.size() : end + 1;
        std::string line = report.substr(pos, end - pos);
        pos = end;
        if (line.find("==Unable to get registers from thread ") == std::string::npos) kept += line;
    }
    return kept;
}

// Each report a spawned binary's sanitizer left behind is a finding.
void report_sanitizer_findings() {
    DIR *dir = opendir(kSanitizerDir);
    if (dir == nullptr) return;
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        std::string path = std::string(kSanitizerDir) + "/" + name;
        std::string text;
        try {
            text = slurp(path);
        } catch (const std::exception &e) {
            text = e.what();
        }
        if (findings(text).find_first_not_of(" \n") == std::string::npos) continue;
        report("sanitizer report of a spawned process (" + name + "):\n" + text);
    }
    closedir(dir);
}

}  // namespace

struct Sandbox::Impl {
    detail::HostSlot slot{kSlotWait};  // first in, last out
    detail::Tmpfs fs;
    detail::Acpid acpid{std::string(kWork) + "/acpid"};
    std::unique_ptr<Syslog::Impl> log_owner = std::make_unique<Syslog::Impl>();
    Syslog::Impl *log = log_owner.get();
    Syslog syslog{std::move(log_owner)};

    void setup();
    void teardown();
};

void Sandbox::Impl::setup() {
    fs.shadow("/sys/bus", keep_any);
    fs.shadow("/sys/firmware/acpi", keep_any);
    fs.shadow("/dev", keep_dev);
    fs.shadow("/run", keep_run);
    fs.shadow("/etc/init.d", keep_any);
    fs.make_dirs("/dev/shm");
    fs.mount_at("/dev/shm", 01777);
    fs.make_dirs("/dev/mqueue");
    // Queues of the daemons hold 64 messages; the namespace's default allows 10.
    write_sysctl("/proc/sys/fs/mqueue/msg_max", "1024");
    write_sysctl("/proc/sys/fs/mqueue/msgsize_max", "65536");
    if (mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        detail::fail(errno, "mount mqueue on", "/dev/mqueue");
    fs.track("/dev/mqueue");
    fs.make_dirs(kSanitizerDir);
    chmod(kSanitizerDir, 01777);
    // glibc keeps its log socket connected: let it find the new one.
    closelog();
    log->start("/dev/log");
}

void Sandbox::Impl::teardown() {
    acpid.stop();
    detail::kill_all_others(kStopWait);
    report_sanitizer_findings();
    log->stop();
    closelog();
    fs.umount_all();
}

Sandbox::Sandbox() {
    if (!sandbox_active())
        throw std::logic_error(std::string("vboard: no sandbox: ") + sandbox_unavailable_reason());
    if (g_live.exchange(true)) throw std::logic_error("vboard: a Sandbox is already live");
    impl_ = std::make_unique<Impl>();
    try {
        impl_->setup();
    } catch (...) {
        impl_->teardown();
        impl_.reset();
        g_live = false;
        throw;
    }
}

Sandbox::~Sandbox() {
    impl_->teardown();
    impl_.reset();
    g_live = false;
}

void Sandbox::write_file(const std::string &path, const std::string &content, mode_t mode) {
    impl_->fs.write_file(path, content, mode);
}

std::string Sandbox::read_file(const std::string &path) const {
    return slurp(path);
}

void Sandbox::make_dir(const std::string &path) {
    impl_->fs.make_dirs(path);
}

void Sandbox::remove(const std::string &path) {
    impl_->fs.remove(path);
}

void Sandbox::bind(const std::string &src, const std::string &dst) {
    struct stat st;
    if (stat(src.c_str(), &st) < 0) detail::fail(errno, "bind source", src);
    impl_->fs.placeholder(dst, S_ISDIR(st.st_mode));
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        detail::fail(errno, "bind " + src + " on", dst);
    impl_->fs.track(dst);
}

void Sandbox::start_acpid() {
    impl_->acpid.start(impl_->fs);
}
void Sandbox::stop_acpid() {
    impl_->acpid.stop();
}
bool Sandbox::acpid_running() const {
    return impl_->acpid.running();
}
void Sandbox::acpid_event(const std::string &line) {
    impl_->acpid.write(line + "\n");
}
void Sandbox::acpid_write(const std::string &bytes) {
    impl_->acpid.write(bytes);
}
std::string Sandbox::acpid_fifo() const {
    return impl_->acpid.fifo();
}

bool Sandbox::wait_acpid_clients(int n, Millis timeout) const {
    return wait_until([&] { return impl_->acpid.clients() == n; }, timeout);
}

Syslog &Sandbox::syslog() {
    return impl_->syslog;
}

pid_t Sandbox::spawn(const std::vector<std::string> &argv) {
    return detail::spawn_process(argv, kSanitizerDir);
}

std::optional<pid_t> Sandbox::find_process(const std::string &name, Millis timeout) const {
    std::optional<pid_t> pid;
    wait_until([&] { return (pid = detail::find_process_now(name)).has_value(); }, timeout);
    return pid;
}

namespace {
int decode(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
}  // namespace

std::optional<int> Sandbox::wait_exit(pid_t pid, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        // Not ours to reap (a grandchild whose parent lives): its end, unknown status.
        if (r < 0 && errno == ECHILD && !detail::process_alive(pid)) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(Millis(2));
    }
}

bool Sandbox::alive(pid_t pid) const {
    return detail::process_alive(pid);
}

void set_finding_handler(FindingHandler handler) {
    g_finding_handler = std::move(handler);
}

int findings_reported() {
    return g_findings;
}

bool wait_until(const std::function<bool()> &pred, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(2));
    }
}

}  // namespace vboard
