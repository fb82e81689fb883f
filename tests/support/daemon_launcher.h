// A daemon under test, started in a sandbox as its init script starts it and
// ended with SIGTERM. The process started (the starter) forks the daemon,
// which detaches, and exits once the daemon's start-up is over: 0 when it is
// complete, else the status the daemon quit with. Only then is the daemon
// looked up, by name: the starter has been reaped by that time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace kel_test {

inline constexpr vboard::Millis kStartWait{10000};  // for the starter's status
inline constexpr vboard::Millis kEndWait{10000};    // from SIGTERM to the daemon's end

// A detached daemon, or why there is none.
struct Started {
    std::optional<int> starter_status;  // nullopt: the starter did not end in time
    pid_t pid = 0;                      // 0 when nothing was started
    std::string failure;                // "" once started
};

// Spawns argv in the sandbox and waits up to `wait` for the starter's status;
// on 0 finds the detached process named comm.
Started start_daemon(vboard::Sandbox &sb, const std::vector<std::string> &argv,
                     const std::string &comm, vboard::Millis wait = kStartWait);
// Sends SIGTERM and returns the exit status; a daemon still running after
// `wait` is killed and reaped, and nullopt returned.
std::optional<int> stop_daemon(vboard::Sandbox &sb, pid_t pid, vboard::Millis wait = kEndWait);

// What Daemon::start() waits for after the starter: the daemon's interrupt
// threads listening on acpid.
struct Listening {
    // Exactly this many clients connected to acpid, every daemon's counted
    // (0: not waited for).
    int acpid_clients = 0;
    // GPEs (0x01, 0x47, 0x02) whose "enable" write the board's journal holds,
    // written since start() began.
    std::vector<int> gpes = {};
    vboard::Millis timeout = vboard::kDefaultWait;  // for each of these waits
};

// One daemon binary on a board; ended with SIGTERM at the latest when destroyed.
class Daemon {
  public:
    // bin: a path; the detached daemon carries its file name.
    Daemon(vboard::Board &board, std::string bin);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Starts the binary (again, once an earlier run has ended), then waits for
    // `until`. False with failure() saying why; pid() is 0 unless the daemon
    // was found.
    bool start(const Listening &until = {});
    // SIGTERM, as stop_daemon().
    std::optional<int> terminate(vboard::Millis wait = kEndWait);
    // The exit status of a daemon that ends on its own; nullopt while it runs on.
    std::optional<int> wait_exit(vboard::Millis wait = kEndWait);
    bool running() const;

    pid_t pid() const { return pid_; }
    std::optional<int> starter_status() const { return starter_status_; }
    const std::string &failure() const { return failure_; }
    const std::string &name() const { return name_; }

  private:
    bool listening(const Listening &until, size_t from);

    vboard::Board &board_;
    vboard::Sandbox &sb_;
    std::string bin_, name_, failure_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    std::optional<int> starter_status_, exit_status_;
};

}  // namespace kel_test
