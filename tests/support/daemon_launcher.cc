/*
 * Starts a daemon binary through its short-lived starter process, confirms that it is listening,
 * and ends and reaps it. The free functions do the process work, while Daemon remembers the pid,
 * whether it was reaped and the exit status, so that repeated calls do not signal or wait for a
 * process already collected.
 */
#include "daemon_launcher.h"

#include <signal.h>
#include <stdio.h>

#include <utility>

#include "kel_board_paths.h"

namespace kel_test {
namespace {

std::string millis(vboard::Millis t) {
    return std::to_string(t.count()) + " ms";
}

std::string gpe_path(int gpe) {
    char path[64];
    snprintf(path, sizeof(path), KEL_GPE_PATH_FMT, gpe);
    return path;
}

// The journal holds an "enable" write to the GPE's file at or after index from.
bool gpe_enabled(const vboard::Board &board, int gpe, size_t from, vboard::Millis timeout) {
    const std::string path = gpe_path(gpe);
    return vboard::wait_until(
        [&] {
            std::vector<vboard::JournalEntry> j = board.journal();
            // Entries before from belong to an earlier time; an "enable" left by a previous run
            // must not count.
            for (size_t i = from; i < j.size(); i++)
                if (j[i].kind == vboard::JournalEntry::Kind::kWrite && j[i].path == path &&
                    j[i].bytes.rfind("enable", 0) == 0)
                    return true;
            return false;
        },
        timeout);
}

}  // namespace

Started start_daemon(vboard::Sandbox &sb, const std::vector<std::string> &argv,
                     const std::string &comm, vboard::Millis wait) {
    Started s;
    pid_t starter = sb.spawn(argv);
    s.starter_status = sb.wait_exit(starter, wait);
    if (!s.starter_status) {
        kill(starter, SIGKILL);
        // Reaps the killed starter, so no process of its name is left for a later lookup.
        sb.wait_exit(starter);
        s.failure = comm + ": the starter did not end within " + millis(wait);
        return s;
    }
    if (*s.starter_status != 0) {
        s.failure = comm + ": start-up failed, status " + std::to_string(*s.starter_status);
        return s;
    }
    // The starter is reaped: a process of that name now is the daemon, or a
    // child it forks, which is no session leader and so not chosen.
    std::optional<pid_t> pid = sb.find_process(comm);
    if (!pid) {
        s.failure = comm + ": started, but no detached process";
        return s;
    }
    s.pid = *pid;
    return s;
}

std::optional<int> stop_daemon(vboard::Sandbox &sb, pid_t pid, vboard::Millis wait) {
    kill(pid, SIGTERM);
    std::optional<int> status = sb.wait_exit(pid, wait);
    if (status) return status;
    kill(pid, SIGKILL);
    sb.wait_exit(pid);
    return std::nullopt;
}

Daemon::Daemon(vboard::Board &board, std::string bin)
    : board_(board), sb_(board.sandbox()), bin_(std::move(bin)) {
    name_ = bin_.substr(bin_.rfind('/') + 1);
}

Daemon::~Daemon() {
    if (running()) terminate();
}

bool Daemon::start(const Listening &until) {
    if (running()) {
        failure_ = name_ + ": already running as " + std::to_string(pid_);
        return false;
    }
    // Taken before the launch, because the daemon may enable its GPEs before the starter has even
    // exited.
    const size_t from = board_.journal().size();
    Started s = start_daemon(sb_, {bin_}, name_);
    pid_ = s.pid;
    reaped_ = false;
    starter_status_ = s.starter_status;
    exit_status_.reset();
    failure_ = s.failure;
    // A daemon that was found but never listened keeps its pid, so terminate() or the destructor
    // can still end it.
    return pid_ != 0 && listening(until, from);
}

bool Daemon::listening(const Listening &until, size_t from) {
    // The timeout applies to each wait separately: a client count plus two GPEs can take up to
    // three timeouts.
    if (until.acpid_clients > 0 && !sb_.wait_acpid_clients(until.acpid_clients, until.timeout)) {
        failure_ = name_ + ": acpid never had " + std::to_string(until.acpid_clients) +
                   " clients connected";
        return false;
    }
    for (int gpe : until.gpes) {
        if (gpe_enabled(board_, gpe, from, until.timeout)) continue;
        failure_ = name_ + ": " + gpe_path(gpe) + " never enabled";
        return false;
    }
    return true;
}

std::optional<int> Daemon::terminate(vboard::Millis wait) {
    if (pid_ == 0 || reaped_) return exit_status_;
    exit_status_ = stop_daemon(sb_, pid_, wait);
    // True even when the status is nullopt, since stop_daemon() has then killed and reaped the
    // process.
    reaped_ = true;
    return exit_status_;
}

std::optional<int> Daemon::wait_exit(vboard::Millis wait) {
    if (pid_ == 0 || reaped_) return exit_status_;
    exit_status_ = sb_.wait_exit(pid_, wait);
    // A timeout leaves the daemon unreaped, so a later wait_exit() or terminate() still acts on
    // it.
    reaped_ = exit_status_.has_value();
    return exit_status_;
}

bool Daemon::running() const {
    // A reaped pid may be reused by the system, so alive() is asked only while the pid is still
    // this daemon's.
    return pid_ != 0 && !reaped_ && sb_.alive(pid_);
}

}  // namespace kel_test
