// Private Linux namespaces in which the board's fixed paths are ours.
//
// A test binary calls sandbox_enter() first thing in main(), while it has one
// thread: the process forks into new mount, IPC and PID namespaces and carries on
// as PID 1 there, so every process it starts, daemonised ones included, is its
// child or is re-parented to it, and everything (mounts, queues, processes) dies
// with it. A Sandbox then shadows /sys/bus, /sys/firmware/acpi, /dev, /run and
// /etc/init.d with tmpfs copies whose original entries keep working, and lets a
// test place files at the board's paths. Nothing appears on the host.
// vboard-sandbox (src/launcher_main.cc) does the same for one command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultWait{5000};

// 0 in the sandboxed child (PID 1 of a new PID namespace); the original process
// never returns: it exits with the child's status, or dies of its signal. It
// turns SIGTERM, SIGINT, SIGHUP and SIGQUIT into SIGKILL for the child (PID 1
// ignores the others), and the child dies with it (ctest's timeout). A negated
// errno when the namespaces cannot be made (not root): the caller then runs
// unsandboxed. vboard_test_main does not enter for --gtest_list_tests.
int sandbox_enter();
// True once sandbox_enter() has succeeded in this process.
bool sandbox_active();
// Why the sandbox is unavailable, for skip messages ("" when active).
const char *sandbox_unavailable_reason();

// One syslog(3) datagram as received on /dev/log.
struct LogLine {
    int priority = 0;  // facility | level, e.g. 12 = LOG_USER|LOG_WARNING, 15 = LOG_USER|LOG_DEBUG;
                       // -1 for a datagram without "<prio>", kept whole in text
    std::string ident;  // program name as sent
    std::string text;   // the message exactly as sent, trailing newline included
};

// Drains a datagram socket bound at /dev/log on its own thread, continuously,
// so that a daemon's syslog() never blocks on a full socket queue.
class Syslog {
  public:
    std::vector<LogLine> lines() const;  // snapshot, in arrival order
    // Waits until a line with this exact text (and priority, when >= 0) has arrived.
    bool wait_for(const std::string &text, int priority = -1, Millis timeout = kDefaultWait) const;
    // pred gets a snapshot, so it may use this Syslog itself (count(), lines()).
    bool wait_until(const std::function<bool(const std::vector<LogLine> &)> &pred,
                    Millis timeout = kDefaultWait) const;
    size_t count(const std::string &text, int priority = -1) const;
    void clear();
    // Every line as "<prio> ident: text", for failure messages.
    std::string dump() const;
    // From now on hands each line to sink as it arrives, in order and on the
    // capture's own thread, instead of keeping it for lines() and the waits; the
    // lines kept so far go first. For a launcher that writes them out live.
    // sink must not call back into this Syslog.
    void forward_to(std::function<void(const LogLine &)> sink);

    struct Impl;
    explicit Syslog(std::unique_ptr<Impl> impl);
    ~Syslog();

  private:
    std::unique_ptr<Impl> impl_;
};

class Sandbox {
  public:
    // Requires sandbox_active(). Shadows the board's trees, raises the queue limits
    // of the IPC namespace (fs.mqueue.msg_max, msgsize_max), mounts a fresh mqueue
    // filesystem at /dev/mqueue and starts the syslog capture at /dev/log. Throws
    // std::logic_error without the namespaces or while another Sandbox lives.
    // POSIX queue memory is one budget for all of root's processes on the host,
    // so a Sandbox first waits for one of the host's sandbox slots (about a
    // dozen, each room for both daemons' queues).
    Sandbox();
    // Stops acpid, kills every other process of the namespace, unmounts what it
    // mounted. One Sandbox at a time; another may follow in the same process.
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Plain tmpfs files, for tests that need no board model. Parents are created.
    // Only the sandbox's own tmpfs is written to: a path on a host filesystem, a
    // device node or a host entry shown in a shadow throws std::system_error
    // (as does every failure here).
    void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
    std::string read_file(const std::string &path) const;
    void make_dir(const std::string &path);
    // Removes a file or a tree from the sandbox's tmpfs; what is mounted inside
    // it (a host entry, a board) is detached, never emptied.
    void remove(const std::string &path);
    // Binds src (a file or directory) at dst; dst and its parents are created.
    // The bind ends with the Sandbox, also over a path outside the shadows.
    void bind(const std::string &src, const std::string &dst);

    // Debian's acpid: acpid -f -e FIFO -s /var/run/acpid.socket -c EMPTYDIR, with a
    // writer holding the FIFO open. Returns once the socket accepts connections.
    void start_acpid();
    void stop_acpid();  // kills it; connected clients see the connection end
    bool acpid_running() const;
    // Writes line and a newline into acpid's event FIFO.
    void acpid_event(const std::string &line);
    // Writes raw bytes into the FIFO (several lines, or none).
    void acpid_write(const std::string &bytes);
    std::string acpid_fifo() const;
    // Waits until exactly n clients are connected to acpid's socket: accepted by
    // acpid and not yet closed (only then does a client get every later line).
    bool wait_acpid_clients(int n, Millis timeout = kDefaultWait) const;

    Syslog &syslog();

    // Starts argv[0] (a path) as a child with stdio on /dev/null, default signal
    // dispositions and an empty signal mask. A sanitizer report that it (or a
    // process it starts) writes is a finding when the Sandbox ends.
    pid_t spawn(const std::vector<std::string> &argv);
    // Finds a live process (not a zombie) whose comm is name (its first 15
    // characters), e.g. a daemonised child: a session leader is preferred, then
    // the oldest.
    std::optional<pid_t> find_process(const std::string &name, Millis timeout = kDefaultWait) const;
    // Waits for pid (a child or re-parented) to end: its exit status, 128 + signal
    // number when killed, nullopt on timeout; -1 for a process that was not ours
    // to reap (its parent lives) once it has ended.
    std::optional<int> wait_exit(pid_t pid, Millis timeout = kDefaultWait);
    bool alive(pid_t pid) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a Sandbox finds wrong as it ends (a sanitizer report that a spawned
// process left behind) goes to the finding handler, one call per finding, on
// the thread that ends the Sandbox. The default writes it to stderr and counts
// it in findings_reported(); vboard_test_main installs one that fails the
// running test. Set it before the first Sandbox; nullptr restores the default.
using FindingHandler = std::function<void(const std::string &finding)>;
void set_finding_handler(FindingHandler handler);
// Findings the default handler has taken in this process.
int findings_reported();

// Polls pred every few milliseconds until it holds or timeout passes.
bool wait_until(const std::function<bool()> &pred, Millis timeout = kDefaultWait);

}  // namespace vboard

// In a test body or SetUp(): skips the test when the sandbox is unavailable.
#define VBOARD_REQUIRE_SANDBOX()                                    \
    do {                                                            \
        if (!::vboard::sandbox_active())                            \
            GTEST_SKIP() << "needs real root for namespaces: "      \
                         << ::vboard::sandbox_unavailable_reason(); \
    } while (0)
