// One steady state of the board with both daemons running on it, in a sandbox
// of its own, and the daemons' syslog lines stamped as they arrive.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "alloc_count.h"
#include "bench.h"
#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace bench {

// The capture's lines with their arrival times (Syslog::forward_to).
class LogClock {
  public:
    void take(const vboard::LogLine &line);
    // Waits until pred holds on the lines so far; false after timeout.
    bool wait(const std::function<bool(const std::vector<StampedLine> &)> &pred,
              std::chrono::milliseconds timeout);
    // Arrival of the n-th line (from 1) with this text after index `from`.
    bool wait_nth(const std::string &text, size_t from, size_t n, std::chrono::milliseconds timeout,
                  Clock::time_point *at);
    size_t size() const;
    std::vector<StampedLine> since(size_t from) const;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<StampedLine> lines_;
};

// The counter's page of one daemon, mapped here too.
class AllocPage {
  public:
    explicit AllocPage(const std::string &path);
    ~AllocPage();
    AllocPage(const AllocPage &) = delete;
    AllocPage &operator=(const AllocPage &) = delete;
    void arm();
    bool mapped() const;
    kel_alloc_page snapshot() const;

  private:
    kel_alloc_page *page_ = nullptr;
};

enum class State { A, B, C };
const char *state_name(State s);
const char *state_text(State s);

class Rig {
  public:
    explicit Rig(State s);
    ~Rig();
    // Starts both daemons and waits until the board is in its steady state;
    // false (with why) when it does not get there.
    bool start(std::string *why);
    void stop();  // SIGTERM to both; waits for them to end

    State state() const { return state_; }
    vboard::Sandbox &sb() { return *sb_; }
    vboard::Board &board() { return *board_; }
    LogClock &log() { return log_; }
    Daemon &irq() { return daemons_[0]; }
    Daemon &xcvr() { return daemons_[1]; }
    std::vector<Daemon> &daemons() { return daemons_; }
    AllocPage &alloc(size_t i) { return *pages_[i]; }

  private:
    bool launch(Daemon &d, std::string *why);
    bool steady(std::string *why);

    State state_;
    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    LogClock log_;
    std::vector<Daemon> daemons_;
    std::vector<std::unique_ptr<AllocPage>> pages_;
};

// "Port 5 transceiver is ready by DataNotReady bit and setup pass\n"
std::string setup_pass(int port);

}  // namespace bench
