// SIGTERM at random instants, a hundred daemon runs each on one board: during
// start-up, in the middle of the work a module or a PSU brings, or idle. Every
// run ends with status 0, the safe state written last and no queue left.
#include <array>
#include <iostream>
#include <sstream>

#include "kel_board_paths.h"
#include "stress_fixture.h"

namespace stress {
namespace {

constexpr int kRuns = 100;

enum class When { kStartup, kWork, kIdle };
const char *const kWhen[] = {"start-up", "work", "idle"};

// One SIGTERM: when in the run, and how long after that moment.
struct Shot {
    int n;
    When when;
    int delay_ms;       // from the moment the run reached `when`
    bool after_report;  // kWork: counted from the daemon's report of the new module
};

std::ostream &operator<<(std::ostream &os, const Shot &r) {
    return os << "run " << r.n << " (" << kWhen[static_cast<int>(r.when)]
              << (r.after_report ? " reported" : "") << ", " << r.delay_ms << " ms)";
}

const char *const kGroups[] = {KEL_PORT_1_8, KEL_PORT_9_16, KEL_PORT_17_24, KEL_PORT_25_32};

// The terminator's port writes: every interrupt masked, every module
// deselected, every cage held in reset, low power asserted.
std::vector<std::string> xcvr_safe_state() {
    std::vector<std::string> out;
    for (auto [line, value] :
         {std::pair{"irq_msk", "0"}, {"modsel", "ff"}, {"rst", "0"}, {"lpmode", "ff"}})
        for (const char *g : kGroups) {
            std::string path = std::string(g) + line;
            out.push_back(path.substr(path.rfind('/') + 1) + "=" + value);
        }
    return out;
}

// The interrupt controls in table order, each written 0 by the terminator.
const char *const kControls[] = {
    KEL_VRHOT_IRQ_EN, KEL_CPU_THERMTRIP_IRQ_EN, KEL_TEMP_ALERT_IRQ_EN, KEL_PS1_INT_MSK,
    KEL_PS2_INT_MSK,  KEL_USB_FAULT_MSK,        KEL_PCIE_INT_MSK,      KEL_FAN_ALERT_INT_MSK,
};

bool is_control_write(const vboard::JournalEntry &e) {
    if (e.kind != vboard::JournalEntry::Kind::kWrite) return false;
    for (const char *c : kControls)
        if (e.path == c) return true;
    return false;
}

class Sigterm : public Stress {
  protected:
    // Each run starts from an empty journal and log.
    void fresh(int n) {
        ASSERT_NO_FATAL_FAILURE(mark("run " + std::to_string(n)));
        log().clear();
        board().clear_journal();
    }

    Shot next_run(int n, int work_max_ms, int idle_max_ms) {
        When when = static_cast<When>(uniform(0, 2));
        bool reported = when == When::kWork && chance(0.5);
        int max = when == When::kStartup || reported ? 3
                  : when == When::kWork              ? work_max_ms
                                                     : idle_max_ms;
        return {n, when, uniform(0, max), reported};
    }

    // The tail of the writes that pass the filter, as "name=value".
    template <class Filter>
    std::vector<std::string> last_writes(Filter keep, size_t n) {
        std::vector<std::string> all;
        for (const vboard::JournalEntry &e : board().journal())
            if (keep(e)) all.push_back(write_text(e));
        if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<long>(n));
        return all;
    }

    // Status 0, "Terminate" once, no queue left. The logs of runs with
    // warnings their events do not explain are gathered over all runs.
    void expect_terminated(const Shot &r, kel_test::Daemon &d) {
        std::optional<int> status = d.terminate();
        ASSERT_TRUE(status.has_value()) << d.name() << " did not end";
        EXPECT_EQ(*status, 0);
        ASSERT_NO_FATAL_FAILURE(mark("ended"));
        EXPECT_EQ(log().count("Terminate " + d.name() + "\n", kDebug), 1u);
        EXPECT_EQ(queues(), std::vector<std::string>{});
        if (!unexpected_warnings({"Transceiver is reset, port "}).empty()) {
            std::ostringstream os;
            os << r << ":\n" << log().dump();
            spurious_.push_back(os.str());
        }
    }

    void xcvr_run(const Shot &r);
    void irq_run(const Shot &r);

    std::array<int, 3> runs_{};
    std::vector<std::string> spurious_;
};

// kWork: a module in a cage from the start, booting once the daemon listens;
// SIGTERM while its set-up waits or talks to it.
void Sigterm::xcvr_run(const Shot &r) {
    const int port = uniform(1, 32);
    if (r.when == When::kWork) {
        vboard::Qsfp q = vboard::Qsfp::with_power_class(uniform(1, 7));
        q.ready_delay_ms = 100;
        board().qsfp(port, q);
    }
    // Idle: once both interrupt threads have enabled their GPEs.
    ASSERT_TRUE(xcvr().start(r.when == When::kIdle ? kXcvrListening : kel_test::Listening{}))
        << xcvr().failure();
    if (r.when == When::kWork)
        log().wait_for("Interrupt port " + std::to_string(port) + " arrivals.\n", kDebug,
                       vboard::Millis(3000));
    if (r.after_report) log().wait_for(setup_pass(port), kDebug, vboard::Millis(3000));
    ASSERT_TRUE(hold(xcvr(), vboard::Millis(r.delay_ms)));
    ASSERT_NO_FATAL_FAILURE(expect_terminated(r, xcvr()));
    EXPECT_EQ(last_writes(is_port_write, 16), xcvr_safe_state());
    if (r.when == When::kWork) board().qsfp_remove(port);
}

// kWork: PS2 plugged in once the daemon listens; SIGTERM at a random moment
// after, or as soon as the daemon reports it and drives the LED.
void Sigterm::irq_run(const Shot &r) {
    ASSERT_TRUE(irq().start(r.when == When::kStartup ? kel_test::Listening{} : kIrqListening))
        << irq().failure();
    if (r.when == When::kWork) board().psu(1, vboard::Psu::normal());
    if (r.after_report)
        log().wait_for("The psu 2 was present, and work normal.", kDebug, vboard::Millis(3000));
    ASSERT_TRUE(hold(irq(), vboard::Millis(r.delay_ms)));
    ASSERT_NO_FATAL_FAILURE(expect_terminated(r, irq()));
    std::vector<std::string> zeros;
    for (const char *c : kControls) {
        std::string path = c;
        zeros.push_back(path.substr(path.rfind('/') + 1) + "=0");
    }
    EXPECT_EQ(last_writes(is_control_write, 8), zeros);
    if (r.when == When::kWork) board().psu_remove(1);
}

TEST_F(Sigterm, XcvrServdEndsSafelyWheneverTerminated) {
    board().start();
    for (int n = 0; n < kRuns && !HasFailure(); n++) {
        ASSERT_NO_FATAL_FAILURE(fresh(n));
        Shot r = next_run(n, 650, 200);
        SCOPED_TRACE(r);
        ASSERT_NO_FATAL_FAILURE(xcvr_run(r));
        runs_[static_cast<int>(r.when)]++;
    }
    std::cout << runs_[0] << " runs at start-up, " << runs_[1] << " during a set-up, " << runs_[2]
              << " idle\n";
    EXPECT_EQ(spurious_, std::vector<std::string>{});
}

TEST_F(Sigterm, IrqSysdEndsSafelyWheneverTerminated) {
    board().brd_type(1).psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::absent());
    board().trays_all_good().start();
    for (int n = 0; n < kRuns && !HasFailure(); n++) {
        ASSERT_NO_FATAL_FAILURE(fresh(n));
        Shot r = next_run(n, 1500, 200);
        SCOPED_TRACE(r);
        ASSERT_NO_FATAL_FAILURE(irq_run(r));
        runs_[static_cast<int>(r.when)]++;
    }
    std::cout << runs_[0] << " runs at start-up, " << runs_[1] << " during a PSU plug-in, "
              << runs_[2] << " idle\n";
    EXPECT_EQ(spurious_, std::vector<std::string>{});
}

}  // namespace
}  // namespace stress
