// acpid restarted again and again under both daemons on one board:
// kel_irq_sysd quits with ECONNRESET each time and is started again, as its
// supervisor would; kel_xcvr_servd reconnects and goes on, a stuck module kept
// masked throughout.
#include <errno.h>
#include <stdlib.h>

#include <set>

#include "kel_board_paths.h"
#include "stress_fixture.h"

namespace stress {
namespace {

constexpr int kRestarts = 5;
const char *const kGpes[] = {"47", "02"};
const char *const kGroups[] = {KEL_PORT_1_8, KEL_PORT_9_16, KEL_PORT_17_24, KEL_PORT_25_32};

std::string lost(const char *gpe) {
    return std::string("Lost ACPI socket for GPE") + gpe + ", reconnecting\n";
}
std::string back(const char *gpe) {
    return std::string("Reconnected ACPI socket for GPE") + gpe + "\n";
}
std::string held(int port) {
    return "Port " + std::to_string(port) +
           " transceiver keeps interrupting, left masked until re-inserted\n";
}

class AcpidRestart : public Stress {
  protected:
    void SetUp() override {
        Stress::SetUp();
        if (IsSkipped()) return;
        board().brd_type(1).psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::normal());
        board().trays_all_good().start();
    }

    // Started as its supervisor would: once acpid is up, until GPE 0x01 is enabled.
    void start_irq() { ASSERT_TRUE(irq().start(kIrqListening)) << irq().failure(); }

    // Both interrupt threads lost acpid at least `times` times and are back.
    bool reconnected(size_t times) {
        for (const char *gpe : kGpes) {
            bool ok = log().wait_until(
                [&](const std::vector<vboard::LogLine> &) {
                    size_t n = log().count(lost(gpe), kWarn);
                    return n >= times && log().count(back(gpe), kWarn) == n;
                },
                vboard::Millis(10000));
            if (!ok) return false;
        }
        return true;
    }

    bool masked(int port) {
        std::string v = board().attr(std::string(kGroups[(port - 1) / 8]) + "irq_msk");
        return ((strtol(v.c_str(), nullptr, 16) >> ((port - 1) % 8)) & 1) == 0;
    }

    // A module into an empty cage.
    void insert(int port) {
        board().qsfp(port, vboard::Qsfp::with_power_class(uniform(1, 7)));
        in_.insert(port);
    }
    int empty_port() {
        int p;
        do p = uniform(1, 32);
        while (in_.count(p));
        return p;
    }
    bool set_up(int port) {
        return log().wait_for(setup_pass(port), kDebug, vboard::Millis(10000));
    }

    void start_both();
    void restart(int r);

    int stuck_ = 0;
    std::set<int> in_;
};

// Both daemons up, three modules set up, the first of them stuck for good.
void AcpidRestart::start_both() {
    ASSERT_NO_FATAL_FAILURE(start_irq());
    // acpid's third client: kel_irq_sysd's is the first.
    ASSERT_TRUE(xcvr().start({.acpid_clients = 3, .gpes = {0x47, 0x02}})) << xcvr().failure();
    for (int k = 0; k < 3; k++) {
        int p = empty_port();
        insert(p);
        ASSERT_TRUE(set_up(p));
    }
    stuck_ = *in_.begin();
    board().qsfp_stuck(stuck_, true);
    ASSERT_TRUE(log().wait_for(held(stuck_), kWarn));
    ASSERT_TRUE(vboard::wait_until([&] { return masked(stuck_); }));
}

// acpid down for a random while, now and then with a module booting meanwhile
// that nobody relays the GPE of; kel_irq_sysd started again once acpid is back.
void AcpidRestart::restart(int r) {
    sb().stop_acpid();
    EXPECT_EQ(irq().wait_exit(), std::optional<int>(ECONNRESET));
    int away = chance(0.5) ? empty_port() : 0;
    if (away != 0) insert(away);
    ASSERT_TRUE(hold(xcvr(), random_wait(800)));
    sb().start_acpid();
    ASSERT_NO_FATAL_FAILURE(start_irq());
    ASSERT_TRUE(reconnected(r)) << log().dump();
    int after = empty_port();
    insert(after);
    if (away != 0) {
        ASSERT_TRUE(set_up(away)) << "port " << away << " inserted while acpid was away\n"
                                  << board().dump();
    }
    ASSERT_TRUE(set_up(after));
    ASSERT_TRUE(xcvr().running());
}

TEST_F(AcpidRestart, IrqSysdQuitsEachTimeAndXcvrServdReconnects) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    for (int r = 1; r <= kRestarts; r++) {
        SCOPED_TRACE("restart " + std::to_string(r));
        ASSERT_NO_FATAL_FAILURE(restart(r));
    }

    EXPECT_EQ(
        log().count("Failed to receive ACPI socket for GPE01 (Connection reset by peer)\n", kWarn),
        static_cast<size_t>(kRestarts));
    EXPECT_EQ(log().count("Quit daemon kel_irq_sysd\n", kDebug), static_cast<size_t>(kRestarts));
    for (const char *gpe : kGpes)
        EXPECT_EQ(log().count(lost(gpe), kWarn), log().count(back(gpe), kWarn)) << gpe;
    EXPECT_EQ(log().count("Quit thread from kel_xcvr_isrd function (port1 - port16)\n"), 0u);
    EXPECT_EQ(log().count("Quit thread from kel_xcvr_isrd function (port17 - port32)\n"), 0u);
    EXPECT_EQ(log().count(held(stuck_)), 1u);
    EXPECT_TRUE(masked(stuck_));
    for (int p : in_) EXPECT_EQ(log().count(setup_pass(p), kDebug), 1u) << "port " << p;
    EXPECT_EQ(xcvr().terminate(), std::optional<int>(0));
    EXPECT_EQ(irq().terminate(), std::optional<int>(0));
}

}  // namespace
}  // namespace stress
