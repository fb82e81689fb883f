// The built kel_irq_sysd on the virtual board: start it, watch it, end it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_launcher.h"
#include "irq_sysd_test_util.h"
#include "log_lines.h"
#include "vboard/board.h"
#include "vboard/sandbox.h"

// One expected write: its path and how its bytes begin.
struct Write {
    std::string path;
    std::string bytes;
};

class IrqSysdE2e : public ::testing::Test {
  protected:
    // A sound board: type 1, two powered PSUs, six good trays.
    void SetUp() override;
    // Ends a daemon still running while the board still serves it.
    void TearDown() override;

    vboard::Sandbox &sb() { return *sb_; }
    vboard::Board &board() { return *board_; }
    vboard::Syslog &log() const { return sb_->syslog(); }

    // Starts the board and the daemon, which detaches; returns once its start-up
    // is over with the daemon's pid (0 after a failed start-up or assertion).
    pid_t launch();
    // The exit status of the process started: 0 once the detached daemon's
    // start-up is complete, else the status it quit with.
    std::optional<int> starter_status() const { return daemon_->starter_status(); }
    // A fan-control script of the test's own, put in place by launch().
    void use_fan_script(std::string script) { fan_script_ = std::move(script); }
    // Launches and waits until the event loop waits on acpid with GPE 0x01 enabled.
    pid_t launch_running();
    // The exit status of the daemon launched (pid: as launch() returned it).
    std::optional<int> wait_exit(pid_t pid);

    // Everything the daemon logged before this call has been captured on return.
    void barrier();
    size_t count(const std::string &text, int prio) const { return log().count(text, prio); }
    // Waits until exactly n lines with this text and priority have arrived.
    bool wait_count(const std::string &text, int prio, size_t n) const {
        return kel_test::wait_count(log(), text, prio, n);
    }
    // Index in the captured log of the first line with this text, or -1.
    long index_of(const std::string &text, int prio) const {
        return kel_test::index_of(log(), text, prio);
    }

    std::vector<vboard::JournalEntry> writes() const;
    // The writes to these paths only, in order.
    std::vector<Write> writes_to(const std::vector<std::string> &paths) const;
    // Waits until the journal holds these writes in this order (others between them).
    bool wait_writes(const std::vector<Write> &seq) const;
    static std::vector<std::string> control_paths();

  private:
    pid_t start(const kel_test::Listening &until);

    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<kel_test::Daemon> daemon_;
    std::string fan_script_;
    int barriers_ = 0;
};
