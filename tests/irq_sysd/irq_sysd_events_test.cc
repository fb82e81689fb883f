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

// Any root process can post on the daemon's queues. A record whose source is
// not the daemon's own text (another process's address, or none) is logged as
// unknown and ignored, and every service goes on with the next real event.
TEST_F(IrqSysdE2e, ForeignRecordsOnEveryQueueAreIgnored) {
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    for (const char *q : kQueues) {
        ASSERT_TRUE(msq_post(q, MSG_INTR, 0x4141414141414141)) << q;
        ASSERT_TRUE(msq_post(q, MSG_INTR, 0)) << q;
    }
    for (const char *q : kQueues) {
        const std::string unknown = std::string("Receive an unknown message 1 from ") + q + "\n";
        EXPECT_TRUE(wait_count(unknown, kWarn, 2)) << log().dump();
    }
    for (const char *src : {"vrhot_irq", "cpu_thermtrip_irq", "temp_alert_irq", "usb_fault"})
        board().source(src, true);
    for (const char *name : {"VRHOT", "CPU_TEMP", "SYS_TEMP", "USB"})
        EXPECT_TRUE(log().wait_for(std::string(name) + " interrupt has handled\n", kDebug))
            << name << "\n"
            << log().dump();
    ASSERT_TRUE(log().wait_for("The psu 2 was present, and work normal.", kDebug)) << log().dump();
    board().psu_remove(1);
    EXPECT_TRUE(log().wait_for("The psu 2 was non present\n", kDebug)) << log().dump();
    EXPECT_TRUE(log().wait_for("The fan module 6 was present\n", kDebug, vboard::Millis(20000)))
        << log().dump();
    EXPECT_TRUE(sb().alive(pid));
}
