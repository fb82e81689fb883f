// kel_irq_sysd on the virtual board: the fan subsystem from start-up through
// insertion, confirmation, removal and failure.
#include "fan_e2e.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <algorithm>
#include <chrono>

#include "kel_board_paths.h"
#include "kel_serv_msg.h"

namespace fan_test {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

Lines present_lines(std::initializer_list<int> trays) {
    Lines out;
    for (int t : trays) out.push_back("15 The fan module " + std::to_string(t) + " was present\n");
    return out;
}

Events tray_leds(const std::vector<int> &mods, int value) {
    Events out;
    for (int m : mods) out.push_back("tray" + std::to_string(m + 1) + " " + std::to_string(value));
    return out;
}

Events tail(const Events &all, size_t from) {
    return Events(all.begin() + from, all.end());
}

// Nothing is confirmed before the sixth module; then panel, drive, service.
TEST_F(FanE2e, SixHealthyModulesTurnThePanelNormal) {
    launch_normal();
    auto all = modules(0, 5);
    Events normal = concat({pwm_events(all, 254), {"script start"}});
    EXPECT_EQ(events(), concat({reset_events(),
                                init_events(),
                                pwm_events(all, 255),
                                tray_leds(all, 1),
                                {"panel 2"},
                                normal}));
    EXPECT_EQ(fan_lines(), present_lines({1, 2, 3, 4, 5, 6}));
}

TEST_F(FanE2e, EmptyTrayAtStartTurnsThePanelFailed) {
    board().tray(5, vboard::Tray::empty());
    launch();
    ASSERT_TRUE(wait_events(1, "tray5 1")) << log().dump();
    auto five = modules(0, 4);
    EXPECT_EQ(events(), concat({reset_events(),
                                init_events(),
                                pwm_events(five, 255),
                                {"panel 1", "script stop"},
                                pwm_events(five, 255),
                                tray_leds(five, 1)}));
    EXPECT_EQ(fan_lines(), present_lines({1, 2, 3, 4, 5}));  // the empty tray is not news
}

TEST_F(FanE2e, RemovedAndReinsertedModule) {
    launch_normal();
    size_t mark = events().size();
    board().tray_remove(2);
    ASSERT_TRUE(wait_events(3, "pwm12 255")) << log().dump();
    EXPECT_EQ(tail(events(), mark),
              concat({{"tray3 0", "panel 1", "script stop"}, pwm_events({0, 1, 3, 4, 5}, 255)}));
    mark = events().size();
    board().tray(2, vboard::Tray::good(0));
    ASSERT_TRUE(wait_events(2, "script start")) << log().dump();
    EXPECT_EQ(tail(events(), mark), concat({pwm_events({2}, 255),
                                            {"tray3 1", "panel 2"},
                                            pwm_events(modules(0, 5), 254),
                                            {"script start"}}));
    EXPECT_EQ(tail(fan_lines(), 6), (Lines{"15 The fan module 3 was non present\n",
                                           "15 The fan module 3 was present\n"}));
}

TEST_F(FanE2e, FanFaultOnModule4) {
    launch_normal();
    size_t mark = events().size();
    board().rotor(8, 9600, 1);  // first fan of tray 5
    ASSERT_TRUE(wait_events(3, "pwm12 255")) << log().dump();
    EXPECT_EQ(tail(events(), mark),
              concat({{"tray5 2", "panel 1", "script stop"}, pwm_events(modules(0, 5), 255)}));
    EXPECT_EQ(tail(fan_lines(), 6), Lines{"12 The fan module 5 was fault\n"});
}

// The wrong-type module shows its fault on its tray; the panel state is failed
// from the moment every module was found, so the panel never moves.
TEST_F(FanE2e, WrongTypeModule) {
    board().tray(3, vboard::Tray::good(1));
    launch();
    ASSERT_TRUE(wait_events(1, "tray6 1")) << log().dump();
    auto all = modules(0, 5);
    EXPECT_EQ(events(),
              concat({reset_events(),
                      init_events(),
                      pwm_events(all, 255),
                      {"tray1 1", "tray2 1", "tray3 1", "tray4 2", "tray5 1", "tray6 1"}}));
    EXPECT_EQ(fan_lines(), concat({{"12 The fan module 4 type was wrong\n"},
                                   present_lines({1, 2, 3, 4, 5, 6})}));
}

// A fan failing from the start of a new module is reported in its fourth cycle,
// not before: three cycles (at least three seconds) after the first.
TEST_F(FanE2e, FaultOfANewModuleIsHeldBackThreeCycles) {
    vboard::Tray failing = vboard::Tray::good(0);
    failing.fault = {1, 0};
    board().tray(1, failing);
    launch();
    ASSERT_TRUE(wait_events(2, "pwm4 255")) << log().dump();  // after start-up's, cycle 1's
    Clock::time_point cycle1 = Clock::now();
    ASSERT_TRUE(wait_line("The fan module 2 was fault\n")) << log().dump();
    EXPECT_GE(Clock::now() - cycle1, std::chrono::milliseconds(2500));
    ASSERT_TRUE(wait_events(1, "tray2 2"));
    EXPECT_EQ(events(), concat({reset_events(),
                                init_events(),
                                pwm_events(modules(0, 5), 255),
                                tray_leds({0, 2, 3, 4, 5}, 1),
                                {"tray2 2"}}));
    EXPECT_EQ(fan_lines(),
              concat({present_lines({1, 3, 4, 5, 6}), {"12 The fan module 2 was fault\n"}}));
}

// The interrupt dispatch's message names no module: logged, nothing changes.
TEST_F(FanE2e, FanSourceInterruptChangesNoModule) {
    launch_normal();
    size_t mark = events().size();
    board().source("fan_alert_int", true).gpe_event(0x01);
    ASSERT_TRUE(wait_line("FAN interrupt has handled\n")) << log().dump();
    board().source("fan_alert_int", false);
    EXPECT_EQ(tail(events(), mark), Events{});
    EXPECT_EQ(tail(fan_lines(), 6), Lines{"15 FAN interrupt has handled\n"});
}

// The stub blocks the service in its first stop command while the test fills the
// queue; the poll thread's report of the tray inserted meanwhile is dropped and
// made good by its fourth cycle.
TEST_F(FanE2e, FullQueueAtCycleOne) {
    board().tray(5, vboard::Tray::empty());
    start_board();
    const std::string gate = "/run/fan-gate";
    sb().write_file(
        KEL_FAN_CTRL_SCRIPT,
        sb().read_file(KEL_FAN_CTRL_SCRIPT) + "while [ ! -e " + gate + " ]; do sleep 0.05; done\n",
        0755);
    launch();
    ASSERT_TRUE(wait_events(1, "script stop")) << log().dump();
    mqd_t q = mq_open("/sys_fan_alert_mq", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    kel_serv_msg filler{};
    int filled = 0;
    while (mq_send(q, reinterpret_cast<char *>(&filler), sizeof(filler), 0) == 0) filled++;
    EXPECT_EQ(errno, EAGAIN);
    mq_close(q);

    board().tray(5, vboard::Tray::good(0));
    ASSERT_TRUE(wait_events(2, "pwm11 255")) << log().dump();  // its cycle 1
    Clock::time_point cycle1 = Clock::now();
    ASSERT_TRUE(wait_line("Message queue /sys_fan_alert_mq is full\n"));
    sb().write_file(gate, "");

    ASSERT_TRUE(wait_events(1, "script start")) << log().dump();
    EXPECT_GE(Clock::now() - cycle1, std::chrono::milliseconds(3500));  // confirmed in cycle 5
    EXPECT_EQ(log().count("Receive an unknown message 0 from /sys_fan_alert_mq\n", 12),
              static_cast<size_t>(filled));
    EXPECT_TRUE(log().wait_for("The fan module 6 was present\n", 15));
    // The count advanced although the report was lost: driven to 255 only once.
    Events ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "pwm11 255"), 2);
    EXPECT_EQ(tail(ev, ev.size() - 14),
              concat({{"panel 2"}, pwm_events(modules(0, 5), 254), {"script start"}}));
}

struct InitCase {
    const char *name;
    void (*arrange)(FanE2e &);
    Events after_reset;
    Lines (*lines)(FanE2e &);
};

void PrintTo(const InitCase &c, std::ostream *os) {
    *os << c.name;
}

class FanE2eInit : public FanE2e, public ::testing::WithParamInterface<InitCase> {};

// The service stops at the failing step; the poll thread never polls, so no
// module, LED, drive or service is touched afterwards.
TEST_P(FanE2eInit, StopsWhereTheStepFails) {
    const InitCase &c = GetParam();
    start_board();
    c.arrange(*this);
    pid_t pid = launch();
    const Lines lines = c.lines(*this);
    ASSERT_TRUE(vboard::wait_until([&] { return fan_lines().size() >= lines.size(); }, kLong))
        << log().dump();
    Events expected = concat({reset_events(), c.after_reset});
    ASSERT_TRUE(vboard::wait_until([&] { return events().size() >= expected.size(); }, kLong));
    // Cycle 1 would have come within two seconds of a complete start-up.
    EXPECT_FALSE(vboard::wait_until([&] { return events().size() > expected.size(); },
                                    vboard::Millis(2500)));
    EXPECT_EQ(events(), expected);
    // The PSU part reads the board type too: its failure may appear twice.
    Lines got = fan_lines();
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, lines);
    EXPECT_TRUE(sb().alive(pid));
}

Events masks_and_two_modules() {
    Events ev = FanE2e::init_events();
    ev.resize(12 + 8);  // masks, then modules 0 and 1
    ev.push_back("mode5 1 !" + std::to_string(-EIO));
    return ev;
}

const InitCase kInitCases[] = {
    {"BrdTypeUnreadable",
     [](FanE2e &t) { t.board().fault(KEL_BRD_TYPE, vboard::Fault::missing()); },
     {},
     [](FanE2e &) {
         return Lines{"12 Failed to open " KEL_BRD_TYPE " (No such file or directory)\n"};
     }},
    {"BoardType4",
     [](FanE2e &t) { t.board().brd_type(4); },
     {},
     [](FanE2e &) { return Lines{"12 Can't identify board_type.\n"}; }},
    {"Controller0023Missing",
     [](FanE2e &t) { t.board().fault(KEL_I2C_DEVICES "/3-0023", vboard::Fault::missing()); },
     {},
     [](FanE2e &) {
         return Lines{"12 Failed to scandir " KEL_FAN_CTRL2_HWMON " (No such file or directory)\n"};
     }},
    {"PwmModeModule2",
     [](FanE2e &t) {
         t.board().fault(t.fan_path(5, "pwm%d_enable"), vboard::Fault::write_error(EIO));
     },
     masks_and_two_modules(),
     [](FanE2e &t) {
         return Lines{"12 Failed to write " + t.fan_path(5, "pwm%d_enable") +
                      " (Input/output error)\n"};
     }},
};

INSTANTIATE_TEST_SUITE_P(Steps, FanE2eInit, ::testing::ValuesIn(kInitCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fan_test
