// kel_xcvr_servd while modules go in and out of the 32 cages at random
// moments, mid set-up included; then every cage filled at once.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <numeric>
#include <sstream>

#include "kel_board_paths.h"
#include "stress_fixture.h"

namespace stress {
namespace {

constexpr int kPorts = 32;
constexpr int kCycles = 100;
constexpr int kMaxWaitMs = 1500;
constexpr uint8_t kPowerCtrlReg = 93;

const char *const kGroups[] = {KEL_PORT_1_8, KEL_PORT_9_16, KEL_PORT_17_24, KEL_PORT_25_32};

long ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int bus_of(int port) {
    return port + 9;
}

// One module's time in its cage as journal positions: from before it went in
// to after it came out. Its transfers all lie inside.
struct Stay {
    int port;
    size_t from;
    size_t to;
};

// The set-up of a module ends with its power mode written to byte 93, and
// nothing else writes that byte.
bool setup_done(const vboard::JournalEntry &e, int port) {
    return e.kind == vboard::JournalEntry::Kind::kI2cWrite && e.bus == bus_of(port) &&
           e.reg == kPowerCtrlReg && e.result == 0;
}

// An rst write that holds the port's module in reset.
bool holds_in_reset(const vboard::JournalEntry &e, int port) {
    const std::string path = std::string(kGroups[(port - 1) / 8]) + "rst";
    if (e.kind != vboard::JournalEntry::Kind::kWrite || e.path != path || e.result != 0)
        return false;
    long v = strtol(e.bytes.c_str(), nullptr, 16);
    return ((v >> ((port - 1) % 8)) & 1) == 0;
}

// Stays in which a module was set up a second time with no reset in between.
std::vector<std::string> double_setups(const std::vector<vboard::JournalEntry> &j,
                                       const std::vector<Stay> &stays) {
    std::vector<std::string> out;
    for (const Stay &s : stays) {
        int passes = 0;
        for (size_t i = s.from; i < std::min(s.to, j.size()); i++) {
            if (holds_in_reset(j[i], s.port)) {
                passes = 0;
            } else if (setup_done(j[i], s.port) && ++passes > 1) {
                std::ostringstream os;
                os << "port " << s.port << " set up again at journal entry " << i
                   << " without a reset since, in its stay [" << s.from << ", " << s.to << ")";
                out.push_back(os.str());
            }
        }
    }
    return out;
}

class XcvrChurn : public Stress {
  protected:
    void start_daemon() {
        board().start();
        ASSERT_TRUE(xcvr().start({.acpid_clients = 2, .gpes = {0x47, 0x02}})) << xcvr().failure();
    }

    vboard::Qsfp random_module() {
        vboard::Qsfp q = vboard::Qsfp::with_power_class(uniform(1, 7));
        if (chance(0.2)) q.ready_delay_ms = uniform(1, 300);
        return q;
    }

    // A random set of ports changes state: the removals first, then the insertions.
    void cycle() {
        std::array<int, kPorts> order;
        std::iota(order.begin(), order.end(), 1);
        std::shuffle(order.begin(), order.end(), rng());
        // Mostly a few ports, now and then a whole rack's worth.
        const int n = chance(0.9) ? uniform(1, 3) : uniform(4, kPorts);
        for (int k = 0; k < n; k++)
            if (in_[order[k]]) board().qsfp_remove(order[k]);
        const size_t at = board().journal().size();
        for (int k = 0; k < n; k++) {
            int p = order[k];
            if (in_[p]) {
                stays_.push_back({p, since_[p], at});
            } else {
                board().qsfp(p, random_module());
                since_[p] = at;
            }
            in_[p] = !in_[p];
        }
    }

    void empty_all() {
        for (int p = 1; p <= kPorts; p++)
            if (in_[p]) board().qsfp_remove(p);
        const size_t at = board().journal().size();
        for (int p = 1; p <= kPorts; p++)
            if (in_[p]) stays_.push_back({p, since_[p], at});
        in_.fill(false);
    }

    // No message left: the queue empty, every port let through, and the
    // daemon quiet for longer than one message takes (each logs as it ends).
    bool drained() {
        return settle([&] { return log().lines().size(); },
                      [&] {
                          for (const char *g : kGroups)
                              if (board().attr(std::string(g) + "irq_msk") != "ff\n") return false;
                          return queued("/xcvr_isr_mq") == 0;
                      },
                      vboard::Millis(1000), vboard::Millis(30000));
    }

    // Once the churn stops the daemon catches up: every module in a cage set
    // up, its interrupt let through.
    bool caught_up() {
        return vboard::wait_until(
            [&] {
                for (int p = 1; p <= kPorts; p++) {
                    if (!in_[p]) continue;
                    std::string msk = board().attr(std::string(kGroups[(p - 1) / 8]) + "irq_msk");
                    if ((board().qsfp_byte(p, 0, kPowerCtrlReg) & 1) == 0 ||
                        ((strtol(msk.c_str(), nullptr, 16) >> ((p - 1) % 8)) & 1) == 0)
                        return false;
                }
                return true;
            },
            vboard::Millis(30000));
    }

    bool all_set_up_from(long from) {
        return log().wait_until(
            [&](const std::vector<vboard::LogLine> &lines) {
                for (int p = 1; p <= kPorts; p++) {
                    const std::string text = setup_pass(p);
                    bool seen = false;
                    for (size_t i = static_cast<size_t>(from); i < lines.size() && !seen; i++)
                        seen = lines[i].text == text && lines[i].priority == kDebug;
                    if (!seen) return false;
                }
                return true;
            },
            vboard::Millis(30000));
    }

    void expect_log_matches_journal(const std::vector<vboard::JournalEntry> &j) {
        for (int p = 1; p <= kPorts; p++) {
            size_t done = std::count_if(j.begin(), j.end(), [&](const vboard::JournalEntry &e) {
                return setup_done(e, p);
            });
            EXPECT_EQ(log().count(setup_pass(p), kDebug), done) << "port " << p;
        }
    }

    std::array<bool, kPorts + 1> in_{};
    std::array<size_t, kPorts + 1> since_{};
    std::vector<Stay> stays_;
};

TEST_F(XcvrChurn, RandomInsertionsAndRemovalsThenAllCagesFilled) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < kCycles; c++) {
        cycle();
        ASSERT_TRUE(hold(xcvr(), random_wait(kMaxWaitMs, 3))) << "daemon ended in cycle " << c;
    }
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(caught_up()) << board().dump();
    const auto t2 = std::chrono::steady_clock::now();
    empty_all();
    ASSERT_TRUE(drained()) << board().dump();
    const auto t3 = std::chrono::steady_clock::now();

    const std::string fill = "all 32 cages filled";
    ASSERT_NO_FATAL_FAILURE(mark(fill));
    const long from = kel_test::mark_index(log(), fill);
    const size_t at = board().journal().size();
    for (int p = 1; p <= kPorts; p++) {
        board().qsfp(p, vboard::Qsfp::with_power_class(uniform(1, 7)));
        stays_.push_back({p, at, SIZE_MAX});
    }
    ASSERT_TRUE(all_set_up_from(from)) << board().dump();
    std::cout << "churn " << ms(t1 - t0) << " ms, caught up " << ms(t2 - t1) << " ms, drained "
              << ms(t3 - t2) << " ms, all 32 set up " << ms(std::chrono::steady_clock::now() - t3)
              << " ms\n";
    ASSERT_TRUE(xcvr().running());
    ASSERT_NO_FATAL_FAILURE(mark("checks"));

    const std::vector<vboard::JournalEntry> j = board().journal();
    for (const std::string &d : double_setups(j, stays_)) ADD_FAILURE() << d;
    expect_log_matches_journal(j);
    EXPECT_EQ(log().count("Quit daemon kel_xcvr_servd for monitor xcvr status\n"), 0u);
    // A module pulled between its GPE and the status read leaves nothing pending.
    EXPECT_EQ(
        unexpected_warnings({"Transceiver is reset, port ", "Receive unknown interrupt from port"}),
        std::vector<std::string>{});
    EXPECT_EQ(xcvr().terminate(), std::optional<int>(0));
}

}  // namespace
}  // namespace stress
