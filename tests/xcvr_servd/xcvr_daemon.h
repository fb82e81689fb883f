// The real kel_xcvr_servd on the virtual board: the board is configured in the
// test, then start() brings up the board and the daemon. Modules that must
// interrupt go in after start(): acpid relays an event only to the clients it
// has already accepted, and the first scan runs as soon as the threads start.
#pragma once

#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon_launcher.h"
#include "vboard/board.h"
#include "xcvr_journal.h"

namespace xcvr_test {

class XcvrDaemon : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the board and the daemon; returns once both interrupt threads
    // listen on acpid and have enabled their GPEs (listening false: once its
    // start-up is complete). False after a failed start-up: starter_status_
    // then holds the status it quit with.
    bool start(bool listening = true);
    // The daemon's exit status, once it ended (nullopt on timeout).
    std::optional<int> exit_status(vboard::Millis timeout = vboard::kDefaultWait);
    // Posts a message on the daemon's queue, as an interrupt thread would.
    void post(uint32_t bmap);
    bool logged(const std::string &text, int priority = -1);
    bool wait_setup(int port, size_t times = 1);
    // Waits until the attribute reads text, e.g. an irq_msk "ff\n" again
    // once the interrupt that masked a port has been handled.
    bool wait_attr(const std::string &path, const std::string &text);
    // Waits until the port journal holds first and, after it, then; for ports
    // that interrupt again as soon as they are let through.
    bool wait_after(const std::string &first, const std::string &then);
    // Waits until the port journal holds an entry equal to what at or after from.
    bool wait_entry(const std::string &what, int from = 0, const std::set<int> &buses = {});
    std::vector<std::string> journal(const std::set<int> &buses = {}) const {
        return port_journal(*board_, buses);
    }
    // Transfers only, of the given buses.
    std::vector<std::string> transfers(const std::set<int> &buses) const {
        return port_journal(*board_, buses, false);
    }
    // Port attribute writes only.
    std::vector<std::string> writes() const { return port_journal(*board_, {kNoBus}); }
    static constexpr int kNoBus = -1;

    vboard::Syslog &log() { return sb_->syslog(); }
    vboard::Board &board() { return *board_; }

    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<kel_test::Daemon> daemon_;
    // Of the last start(): the detached daemon (-1 when none) and the starter's status.
    pid_t pid_ = -1;
    std::optional<int> starter_status_;
};

std::string setup_pass(int port);

}  // namespace xcvr_test
