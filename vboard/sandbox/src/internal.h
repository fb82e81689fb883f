// Pieces of the sandbox shared between its files and its own tests.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/sandbox.h"

namespace vboard::detail {

// The mount namespace the process had before sandbox_enter(), or -1.
int host_mnt_ns_fd();

// Splits "<12>Dec 18 10:20:13 ident[pid]: text" into its parts. A datagram
// without the "<prio>" prefix keeps priority -1 and lands whole in text.
LogLine parse_syslog(std::string_view datagram);

// Throws std::system_error naming what failed and on which path.
[[noreturn]] void fail(int err, const std::string &what, const std::string &path);

// The tmpfs mounts a Sandbox made, so that it creates and removes files only
// there and never on a filesystem of the host.
class Tmpfs {
  public:
    // Mounts a tmpfs at path over what is there; the mount is undone by umount_all().
    void mount_at(const std::string &path, mode_t mode);
    // Mounts tmpfs at path and brings back the original entries that keep() accepts;
    // a missing path is made on a shadow of its parent.
    void shadow(const std::string &path, bool (*keep)(const std::string &name, mode_t type));
    // Records a mount made elsewhere, to be undone by umount_all().
    void track(const std::string &path) { mounts_.push_back(path); }
    void umount_all();

    bool ours(const std::string &path) const;
    // Creates path and its missing parents; only on our mounts.
    void make_dirs(const std::string &path);
    void write_file(const std::string &path, const std::string &content, mode_t mode);
    // Removes a file or a tree; mounts inside it are detached, never descended into.
    void remove(const std::string &path);
    // An empty file or directory at path to mount onto, parents made.
    void placeholder(const std::string &path, bool dir);

  private:
    void remove_at(const std::string &path);
    std::vector<std::string> mounts_;
    std::set<dev_t> devs_;
};

// One of the host's sandbox slots. POSIX queue memory is limited per user
// across all namespaces (RLIMIT_MSGQUEUE, 800 KiB by default, not raisable
// without CAP_SYS_RESOURCE), and the daemons' queues take about 64 KiB per
// sandbox: beyond a dozen live sandboxes their mq_open() fails with EMFILE.
// A slot is an abstract socket name; the kernel frees it with its holder.
class HostSlot {
  public:
    // Waits for a free slot; throws once timeout has passed.
    explicit HostSlot(Millis timeout);
    ~HostSlot();
    HostSlot(const HostSlot &) = delete;
    HostSlot &operator=(const HostSlot &) = delete;
    // Slots on this host: what the queue limit leaves room for.
    static int count();

  private:
    int fd_ = -1;
};

// Processes of the sandbox's PID namespace.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &sanitizer_dir);
std::optional<pid_t> find_process_now(const std::string &name);
bool process_alive(pid_t pid);
// Sends SIGKILL to every process but this one and reaps them.
void kill_all_others(Millis timeout);

// acpid relaying lines from a FIFO to its socket. Thread-safe: a board's
// threads write events while the test starts and stops it.
class Acpid {
  public:
    explicit Acpid(std::string dir) : dir_(std::move(dir)) {}
    ~Acpid();
    void start(Tmpfs &fs);
    void stop();
    bool running() const;
    void write(const std::string &bytes);
    std::string fifo() const { return dir_ + "/events"; }
    // Clients whose connection acpid has accepted and that are still open.
    int clients() const;

  private:
    void stop_locked();
    bool running_locked() const;
    void drain();
    mutable std::mutex mu_;
    std::string dir_;
    pid_t pid_ = -1;
    int fifo_fd_ = -1;
};

}  // namespace vboard::detail
