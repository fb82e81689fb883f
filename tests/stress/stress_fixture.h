// The built daemons on one virtual board for a long, randomised run: a seeded
// generator (KEL_STRESS_SEED overrides the fixed seed, which every failure
// names), daemon start and end, and waits for the board and the log to settle.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <syslog.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace stress {

inline constexpr int kWarn = LOG_USER | LOG_WARNING;
inline constexpr int kDebug = LOG_USER | LOG_DEBUG;
inline constexpr vboard::Millis kExitWait{10000};

// The safe state a terminator leaves, as one attribute write: "port_1_8_irq_msk=0".
std::string write_text(const vboard::JournalEntry &e);
bool is_port_write(const vboard::JournalEntry &e);
// Entries of /dev/mqueue.
std::vector<std::string> queues();
// Messages waiting on the queue; -1 when it cannot be opened.
long queued(const char *name);
std::string setup_pass(int port);

class Stress : public ::testing::Test {
  protected:
    void SetUp() override;
    // SIGTERMs the daemons still running; on a failure names the seed and shows
    // the end of the log.
    void TearDown() override;

    vboard::Sandbox &sb() { return *sb_; }
    vboard::Board &board() { return *board_; }
    vboard::Syslog &log() { return sb_->syslog(); }

    // Uniform in [lo, hi].
    int uniform(int lo, int hi);
    bool chance(double p);
    // 0 to max_ms, short waits more likely than long ones: max_ms * u^power.
    vboard::Millis random_wait(int max_ms, int power = 2);
    std::mt19937 &rng() { return rng_; }

    // Spawns the daemon and returns the detached process (0 on failure) as
    // soon as it exists: before its start-up has gone far.
    pid_t launch(const char *bin, const char *comm);
    // Sends SIGTERM; the exit status (nullopt: no end within kExitWait).
    std::optional<int> terminate(pid_t pid);
    // The exit status of a daemon that ends on its own.
    std::optional<int> wait_end(pid_t pid);
    // The journal holds an "enable" write to this GPE file at or after index from.
    bool gpe_enabled(int gpe, size_t from = 0, vboard::Millis t = vboard::kDefaultWait);
    // Spends the time watching pid: false as soon as it has ended.
    bool hold(pid_t pid, vboard::Millis budget);
    // A line of the test's own in the log; returns once it has been captured,
    // so everything logged before it has been too.
    void mark(const std::string &what);
    // Index of the test's mark in the log, -1 if absent.
    long mark_index(const std::string &what) const;
    // Waits until activity() has not changed for `quiet` and ok() holds.
    bool settle(const std::function<size_t()> &activity, const std::function<bool()> &ok,
                vboard::Millis quiet, vboard::Millis timeout);
    // Lines of this text and priority from index `from` of the log on.
    size_t count_from(const std::string &text, int prio, long from) const;
    // Warnings other than those starting with one of the allowed prefixes.
    std::vector<std::string> unexpected_warnings(const std::vector<std::string> &allowed) const;

    uint32_t seed_ = 0;

  private:
    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::mt19937 rng_;
    std::vector<pid_t> daemons_;
};

}  // namespace stress
