// GPE 0x01 events handled by the running kel_irq_sysd.
#include <string>

#include "irq_sysd_e2e_fixture.h"

using namespace irq_test;

namespace {

const char kUnknown[] = "Receive an unknown interrupt from system interrput\n";

size_t arrivals(const vboard::Syslog &log) {
    size_t n = 0;
    const std::string suffix = " interrupt arrivals\n";
    for (const auto &l : log.lines())
        if (l.text.size() > suffix.size() &&
            l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0)
            n++;
    return n;
}

}  // namespace

// The main thread logs the arrival and masks the source, its service logs
// the handling; the GPE is enabled again and nothing re-arms the source.
TEST_F(IrqSysdE2e, VrhotInterruptArrivesAndIsHandled) {
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    board().clear_journal();
    const std::string gpe = gpe01_path();

    board().source("vrhot_irq", true);  // enabled at start-up: the CPLD raises the GPE
    EXPECT_TRUE(wait_writes({{gpe, "disable"}, {KEL_VRHOT_IRQ_EN, dec_field(0)}, {gpe, "enable"}}))
        << board().dump();
    EXPECT_TRUE(log().wait_for("VRHOT interrupt has handled\n", kDebug)) << log().dump();
    barrier();
    long arrived = index_of("VRHOT interrupt arrivals\n", kDebug);
    EXPECT_GE(arrived, 0);
    EXPECT_GT(index_of("VRHOT interrupt has handled\n", kDebug), arrived);
    EXPECT_EQ(count(kUnknown, kWarn), 0u);
    for (const Write &w : writes_to({KEL_VRHOT_IRQ_EN})) EXPECT_EQ(w.bytes, dec_field(0));
    EXPECT_TRUE(sb().alive(pid));
}

// Sources that start masked are still found when an event comes: all of them
// in one step, in table order.
TEST_F(IrqSysdE2e, Ps1AndFanInOneEvent) {
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    board().clear_journal();
    const std::string gpe = gpe01_path();

    board().source("ps1_int", true).source("fan_alert_int", true).gpe_event(1);
    EXPECT_TRUE(wait_writes({{gpe, "disable"},
                             {KEL_PS1_INT_MSK, dec_field(0)},
                             {KEL_FAN_ALERT_INT_MSK, dec_field(0)},
                             {gpe, "enable"}}))
        << board().dump();
    barrier();
    EXPECT_EQ(count("PS1 interrupt arrivals\n", kDebug), 1u) << log().dump();
    EXPECT_EQ(count("FAN interrupt arrivals\n", kDebug), 1u);
    EXPECT_LT(index_of("PS1 interrupt arrivals\n", kDebug),
              index_of("FAN interrupt arrivals\n", kDebug));
    EXPECT_EQ(arrivals(log()), 2u);
    EXPECT_EQ(count(kUnknown, kWarn), 0u);
    EXPECT_TRUE(sb().alive(pid));
}

TEST_F(IrqSysdE2e, EventWithoutSourceIsReportedUnknown) {
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    board().clear_journal();
    const std::string gpe = gpe01_path();

    board().gpe_event(1);
    EXPECT_TRUE(log().wait_for(kUnknown, kWarn)) << log().dump();
    EXPECT_TRUE(wait_writes({{gpe, "disable"}, {gpe, "enable"}})) << board().dump();
    barrier();
    EXPECT_EQ(arrivals(log()), 0u);
    EXPECT_EQ(count(kUnknown, kWarn), 1u);
    for (const std::string &ctrl : control_paths()) EXPECT_TRUE(writes_to({ctrl}).empty()) << ctrl;
    EXPECT_TRUE(sb().alive(pid));
}

// With its service gone the fan queue is not read: 64 interrupts fill it, the
// 65th is dropped with a warning and the daemon goes on.
TEST_F(IrqSysdE2e, DeadServiceQueueOverflowsAtThe65thInterrupt) {
    // Without a board type the fan service ends before it reads its queue.
    board().fault(KEL_BRD_TYPE, vboard::Fault::missing());
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    const std::string full = "Message queue /sys_fan_alert_mq is full\n";

    board().source("fan_alert_int", true);
    for (int i = 0; i < 64; i++) board().gpe_event(1);
    EXPECT_TRUE(wait_count("FAN interrupt arrivals\n", kDebug, 64)) << log().dump();
    barrier();
    EXPECT_EQ(count(full, kWarn), 0u);
    EXPECT_EQ(msq_info("/sys_fan_alert_mq")->curmsgs, 64);

    board().clear_journal();
    board().gpe_event(1);
    EXPECT_TRUE(log().wait_for(full, kWarn)) << log().dump();
    EXPECT_TRUE(wait_writes({{gpe01_path(), "enable"}})) << board().dump();
    barrier();
    EXPECT_EQ(count("FAN interrupt arrivals\n", kDebug), 65u);
    EXPECT_EQ(count(full, kWarn), 1u);
    EXPECT_TRUE(sb().alive(pid));
}
