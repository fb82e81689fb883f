// kel_xcvr_servd end to end: acpid restarted under the running daemon.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "kel_board_paths.h"
#include "xcvr_daemon.h"

namespace {

using xcvr_test::XcvrDaemon;

constexpr int kWarn = 12;

std::string gpe_line(const char *what, const char *gpe) {
    return std::string(what) + " ACPI socket for GPE" + gpe;
}

class XcvrAcpid : public XcvrDaemon {
  protected:
    // Both interrupt threads lost acpid at least `times` times and are back. A
    // thread may connect once more to an acpid still going down and lose it
    // again; each loss has its one warning and its one line when it is over.
    bool reconnected(size_t times) {
        for (const char *gpe : {"47", "02"}) {
            const std::string lost = gpe_line("Lost", gpe) + ", reconnecting\n";
            const std::string back = gpe_line("Reconnected", gpe) + "\n";
            bool ok = log().wait_until([&](const std::vector<vboard::LogLine> &) {
                size_t n = log().count(lost, kWarn);
                return n >= times && log().count(back, kWarn) == n;
            });
            if (!ok) return false;
        }
        return sb_->wait_acpid_clients(2);
    }
    void restart_acpid() {
        sb_->stop_acpid();
        sb_->start_acpid();
    }
    // Nothing but the reconnection happened to the daemon.
    void expect_untouched() {
        for (const char *gpe : {"47", "02"})
            EXPECT_EQ(
                log().count(gpe_line("Failed to receive", gpe) + " (Connection reset by peer)\n",
                            kWarn),
                log().count(gpe_line("Lost", gpe) + ", reconnecting\n"));
        EXPECT_EQ(log().count("Quit thread from kel_xcvr_isrd function (port1 - port16)\n"), 0u);
        EXPECT_EQ(log().count("Quit thread from kel_xcvr_isrd function (port17 - port32)\n"), 0u);
        EXPECT_TRUE(sb_->alive(pid_));
    }
};

// Restarted once, then twice in a row: the modules set up before keep their
// set-up, modules inserted afterwards are set up.
TEST_F(XcvrAcpid, RestartsAreSurvived) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));

    restart_acpid();
    ASSERT_TRUE(reconnected(1)) << log().dump();
    board().qsfp(20, vboard::Qsfp::with_power_class(6));
    ASSERT_TRUE(wait_setup(20));

    restart_acpid();
    restart_acpid();
    ASSERT_TRUE(reconnected(2)) << log().dump();
    board().qsfp(6, vboard::Qsfp::with_power_class(1));
    ASSERT_TRUE(wait_setup(6));

    expect_untouched();
    EXPECT_EQ(log().count("Transceiver is reset, port 5 .\n"), 0u);
    EXPECT_EQ(board().qsfp_byte(5, 0, 93), 0x01);
    EXPECT_EQ(log().count(xcvr_test::setup_pass(5)), 1u);
}

// A module that interrupts while acpid is away is heard once the daemon is back.
TEST_F(XcvrAcpid, InterruptWhileAcpidIsAwayIsHeardAfterTheReconnect) {
    ASSERT_TRUE(start());
    sb_->stop_acpid();
    ASSERT_TRUE(log().wait_for(gpe_line("Lost", "47") + ", reconnecting\n", kWarn));
    board().qsfp(7, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "modsel", "bf\n"));  // released and selected
    sb_->start_acpid();
    ASSERT_TRUE(reconnected(1)) << log().dump();
    ASSERT_TRUE(wait_setup(7)) << log().dump();
    expect_untouched();
}

// acpid restarted while the main thread sets a module up: the set-up goes on.
TEST_F(XcvrAcpid, RestartDuringASetUp) {
    ASSERT_TRUE(start());
    board().qsfp(8, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(log().wait_for("Interrupt port 8 arrivals.\n"));
    restart_acpid();
    ASSERT_TRUE(wait_setup(8));
    ASSERT_TRUE(reconnected(1)) << log().dump();
    board().qsfp(25, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(25));
    expect_untouched();
}

// Stands in for an acpid that crash-loops: its socket accepts each connection
// and closes it at once. Counts the connections.
class DroppingAcpid {
  public:
    DroppingAcpid() {
        unlink(KEL_ACPID_SOCKET);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", KEL_ACPID_SOCKET);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
              listen(fd_, 16) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingAcpid() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
        unlink(KEL_ACPID_SOCKET);
    }
    bool ok() const { return ok_; }
    int connections() const { return connections_; }

  private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {.fd = fd_, .events = POLLIN, .revents = 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections_++;
            close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// 10 s of an acpid that drops every connection: each thread says "Failed to
// receive", "Lost" and "Reconnected" once for the whole outage, and its
// attempts back off 100 ms doubling to 2 s (at most 8 in 10 s, 16 for both;
// a reset back-off would make about 50 each). Modules inserted once a real
// acpid is back are set up.
TEST_F(XcvrAcpid, AnAcpidThatDropsEveryConnectionIsOneOutage) {
    ASSERT_TRUE(start());
    sb_->stop_acpid();
    int connections = 0;
    {
        DroppingAcpid dropping;
        ASSERT_TRUE(dropping.ok());
        // A measurement window, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        connections = dropping.connections();
    }
    sb_->start_acpid();
    std::cout << connections << " connections in 10 s\n";
    ASSERT_TRUE(reconnected(1)) << log().dump();
    EXPECT_GE(connections, 2);
    EXPECT_LE(connections, 18);
    for (const char *gpe : {"47", "02"}) {
        EXPECT_EQ(log().count(gpe_line("Failed to receive", gpe) + " (Connection reset by peer)\n"),
                  1u);
        EXPECT_EQ(log().count(gpe_line("Lost", gpe) + ", reconnecting\n"), 1u);
        EXPECT_EQ(log().count(gpe_line("Reconnected", gpe) + "\n"), 1u);
    }
    board().qsfp(5, vboard::Qsfp::with_power_class(3)).qsfp(20, vboard::Qsfp::with_power_class(6));
    EXPECT_TRUE(wait_setup(5));
    EXPECT_TRUE(wait_setup(20));
    expect_untouched();
}

}  // namespace
