// The two ways kel_irq_sysd ends: the quit path of a failed step, and SIGTERM.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "irq_sysd_e2e_fixture.h"

using namespace irq_test;

namespace {

std::vector<std::string> all_queues() {
    std::vector<std::string> names(std::begin(kQueues), std::end(kQueues));
    std::sort(names.begin(), names.end());
    return names;
}

struct Logged {
    std::string text;
    int prio;
};

struct QuitCase {
    const char *label;
    bool at_startup;  // inject before the daemon starts, else once it runs
    std::function<void(vboard::Board &)> inject;
    std::vector<Logged> logs;  // in this order, then the quit line
    int status;
    std::vector<std::string> absent;  // lines that must not appear
    // At start-up: every path written before the daemon quit, in order.
    std::vector<std::string> written;
};

std::vector<std::string> controls_upto(size_t n) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; i++) paths.push_back(kSources[i].ctrl_path);
    return paths;
}

std::vector<std::string> controls_and_leds_upto(size_t leds) {
    std::vector<std::string> paths = controls_upto(8);
    for (size_t i = 0; i < leds; i++) paths.push_back(kLeds[i]);
    return paths;
}

std::string no_entry(const char *path) {
    return std::string("Failed to open ") + path + " (No such file or directory)\n";
}

std::ostream &operator<<(std::ostream &os, const QuitCase &c) {
    return os << c.label;
}

}  // namespace

class IrqSysdQuit : public IrqSysdE2e, public ::testing::WithParamInterface<QuitCase> {};

// The failing step's message, "Quit daemon", the step's code as exit status;
// controls and queues are left as they are.
TEST_P(IrqSysdQuit, LogsAndExitsWithTheStepsCode) {
    const QuitCase &c = GetParam();
    if (c.at_startup) {
        // Whoever started it learns the failure: the starter exits with the code.
        c.inject(board());
        EXPECT_EQ(launch(), 0);
        EXPECT_EQ(starter_status(), std::optional<int>(c.status)) << log().dump();
    } else {
        pid_t pid = launch_running();
        ASSERT_NE(pid, 0);
        c.inject(board());
        EXPECT_EQ(wait_exit(pid), std::optional<int>(c.status)) << log().dump();
    }
    barrier();

    long at = -1;
    for (const Logged &l : c.logs) {
        long i = index_of(l.text, l.prio);
        EXPECT_GT(i, at) << l.text << log().dump();
        at = i;
    }
    EXPECT_GT(index_of("Quit daemon kel_irq_sysd\n", kDebug), at) << log().dump();
    EXPECT_EQ(count("Terminate kel_irq_sysd\n", kDebug), 0u);
    for (const std::string &text : c.absent) EXPECT_EQ(log().count(text), 0u) << text;
    EXPECT_EQ(msq_names(), all_queues());
    if (c.at_startup) {
        // Nothing else touched the board: no thread had started.
        std::vector<std::string> paths;
        for (const auto &e : writes()) paths.push_back(e.path);
        EXPECT_EQ(paths, c.written) << board().dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    IrqSysd, IrqSysdQuit,
    ::testing::Values(
        QuitCase{"ControlMissingAtStartup",
                 true,
                 [](vboard::Board &b) { b.fault(KEL_PCIE_INT_MSK, vboard::Fault::missing()); },
                 {{no_entry(KEL_PCIE_INT_MSK), kWarn}},
                 254,
                 {},
                 controls_upto(6)},
        QuitCase{
            "LedWriteFailsAtStartup",
            true,
            [](vboard::Board &b) { b.fault(KEL_FAN_TRAY_LED(3), vboard::Fault::write_error(EIO)); },
            {{std::string("Failed to write ") + KEL_FAN_TRAY_LED(3) + " (Input/output error)\n",
              kWarn}},
            251,
            {},
            controls_and_leds_upto(3)},
        // The rows after the unreadable one are not examined.
        QuitCase{"StatusMissing",
                 false,
                 [](vboard::Board &b) {
                     b.fault(KEL_USB_FAULT, vboard::Fault::missing());
                     b.source("fan_alert_int", true).source("vrhot_irq", true).gpe_event(1);
                 },
                 {{"VRHOT interrupt arrivals\n", kDebug}, {no_entry(KEL_USB_FAULT), kWarn}},
                 254,
                 {"FAN interrupt arrivals\n"},
                 {}},
        QuitCase{
            "StatusReadFails",
            false,
            [](vboard::Board &b) {
                b.fault(KEL_VRHOT_IRQ, vboard::Fault::read_error(EIO)).gpe_event(1);
            },
            {{std::string("Failed to read ") + KEL_VRHOT_IRQ + " (Input/output error)\n", kWarn}},
            251,
            {"Receive an unknown interrupt from system interrput\n"},
            {}},
        QuitCase{"ControlWriteFails",
                 false,
                 [](vboard::Board &b) {
                     b.fault(KEL_CPU_THERMTRIP_IRQ_EN, vboard::Fault::write_error(EIO));
                     b.source("cpu_thermtrip_irq", true).gpe_event(1);
                 },
                 {{std::string("Failed to write ") + KEL_CPU_THERMTRIP_IRQ_EN +
                       " (Input/output error)\n",
                   kWarn}},
                 251,
                 {"CPU_TEMP interrupt arrivals\n"},
                 {}},
        QuitCase{"AcpidGone",
                 false,
                 [](vboard::Board &b) { b.sandbox().stop_acpid(); },
                 {{"Failed to receive ACPI socket for GPE01 (Connection reset by peer)\n", kWarn}},
                 ECONNRESET,
                 {},
                 {}}),
    [](const auto &info) { return std::string(info.param.label); });

enum class TermAt { kStartup, kWaitingOnAcpid, kAfterInterrupt };

struct TermCase {
    const char *label;
    TermAt at;
};

std::ostream &operator<<(std::ostream &os, const TermCase &c) {
    return os << c.label;
}

class IrqSysdTerminate : public IrqSysdE2e, public ::testing::WithParamInterface<TermCase> {};

// Every control written 0 in table order as the last write it gets, every queue
// gone, "Terminate", status 0.
TEST_P(IrqSysdTerminate, ResetsControlsRemovesQueuesAndExitsZero) {
    pid_t pid = GetParam().at == TermAt::kStartup ? launch() : launch_running();
    ASSERT_NE(pid, 0);
    if (GetParam().at == TermAt::kAfterInterrupt) {
        board().source("vrhot_irq", true);
        ASSERT_TRUE(log().wait_for("VRHOT interrupt has handled\n", kDebug)) << log().dump();
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), std::optional<int>(0)) << log().dump();
    barrier();

    EXPECT_EQ(count("Terminate kel_irq_sysd\n", kDebug), 1u) << log().dump();
    EXPECT_EQ(count("Quit daemon kel_irq_sysd\n", kDebug), 0u);
    EXPECT_TRUE(msq_names().empty());
    std::vector<Write> w = writes_to(control_paths());
    ASSERT_GE(w.size(), 16u) << board().dump();
    for (size_t i = 0; i < 8; i++) {
        const Write &last = w[w.size() - 8 + i];
        EXPECT_EQ(last.path, kSources[i].ctrl_path);
        EXPECT_EQ(last.bytes, dec_field(0)) << last.path;
    }
}

INSTANTIATE_TEST_SUITE_P(IrqSysd, IrqSysdTerminate,
                         ::testing::Values(TermCase{"DuringStartup", TermAt::kStartup},
                                           TermCase{"WaitingOnAcpid", TermAt::kWaitingOnAcpid},
                                           TermCase{"AfterInterrupt", TermAt::kAfterInterrupt}),
                         [](const auto &info) { return std::string(info.param.label); });

// The fan-control service is started through the shell; it must be stoppable
// with SIGTERM, so the daemon hands it no blocked SIGTERM.
TEST_F(IrqSysdE2e, FanControlServiceGetsSigtermUnblocked) {
    use_fan_script("#!/bin/sh\ngrep SigBlk /proc/self/status > /run/fan-ctrld.$1\n");
    ASSERT_NE(launch(), 0);
    const std::string record = "/run/fan-ctrld.start";
    ASSERT_TRUE(vboard::wait_until([&] { return access(record.c_str(), F_OK) == 0; },
                                   vboard::Millis(20000)))
        << log().dump();
    std::string line;
    ASSERT_TRUE(vboard::wait_until([&] {
        line = sb().read_file(record);
        return !line.empty() && line.back() == '\n';
    }));
    const unsigned long long blocked = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << line;
}

// The fan-control service runs on after its script returns: it starts as an
// ordinary process (SCHED_OTHER, no real-time priority, niceness 0), while the
// daemon's own threads stay SCHED_FIFO 90.
TEST_F(IrqSysdE2e, FanControlServiceRunsAsAnOrdinaryProcess) {
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    use_fan_script(
        "#!/bin/sh\ncat /proc/$$/stat > /run/fan-ctrld.$1.tmp\n"
        "mv /run/fan-ctrld.$1.tmp /run/fan-ctrld.$1\n");
    pid_t pid = launch();
    ASSERT_NE(pid, 0);
    const std::string record = "/run/fan-ctrld.start";
    ASSERT_TRUE(vboard::wait_until([&] { return access(record.c_str(), F_OK) == 0; },
                                   vboard::Millis(20000)))
        << log().dump();
    auto st = irq_test::proc_stat(record);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)[41], "0") << "SCHED_OTHER";
    EXPECT_EQ((*st)[40], "0") << "real-time priority";
    EXPECT_EQ((*st)[19], std::to_string(std::max(own_nice - 1, 0))) << "niceness";

    const std::string proc = "/proc/" + std::to_string(pid);
    for (pid_t tid : irq_test::tasks(pid)) {
        auto t = irq_test::proc_stat(proc + "/task/" + std::to_string(tid) + "/stat");
        if (!t) continue;
        EXPECT_EQ((*t)[41], "1") << "SCHED_FIFO, task " << tid;
        EXPECT_EQ((*t)[40], "90") << "task " << tid;
    }
}
