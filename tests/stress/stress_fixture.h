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

#include "daemon_launcher.h"
#include "log_lines.h"
#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace stress {

inline constexpr int kWarn = LOG_USER | LOG_WARNING;
inline constexpr int kDebug = LOG_USER | LOG_DEBUG;
// Started until the interrupt threads have enabled their GPEs: both of
// kel_xcvr_servd's, kel_irq_sysd's one.
inline const kel_test::Listening kXcvrListening{.gpes = {0x47, 0x02}};
inline const kel_test::Listening kIrqListening{.gpes = {0x01}};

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

    // The built daemons on this board, started by the test.
    kel_test::Daemon &irq() { return *irq_; }
    kel_test::Daemon &xcvr() { return *xcvr_; }
    // Spends the time watching the daemon: false as soon as it has ended.
    bool hold(const kel_test::Daemon &d, vboard::Millis budget);
    // A line of the test's own in the log; returns once it has been captured,
    // so everything logged before it has been too.
    void mark(const std::string &what);
    // Waits until activity() has not changed for `quiet` and ok() holds.
    bool settle(const std::function<size_t()> &activity, const std::function<bool()> &ok,
                vboard::Millis quiet, vboard::Millis timeout);
    // Warnings other than those starting with one of the allowed prefixes.
    std::vector<std::string> unexpected_warnings(const std::vector<std::string> &allowed) const;

    uint32_t seed_ = 0;

  private:
    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::mt19937 rng_;
    std::unique_ptr<kel_test::Daemon> irq_, xcvr_;
};

}  // namespace stress
