// kel_xcvr_servd end to end: start-up, SIGTERM and the failures that end the
// daemon or one of its threads.
#include "xcvr_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>

#include "kel_board_paths.h"

namespace {

using xcvr_test::setup_pass;
using xcvr_test::XcvrDaemon;

const char *const kGroups[] = {"port_1_8_", "port_9_16_", "port_17_24_", "port_25_32_"};
const char *const kPrefixes[] = {KEL_PORT_1_8, KEL_PORT_9_16, KEL_PORT_17_24, KEL_PORT_25_32};

// value written to one attribute of all four groups, in group order.
std::vector<std::string> all_groups(const std::string &suffix, const std::string &value) {
    std::vector<std::string> v;
    for (const char *g : kGroups) v.push_back(g + suffix + "=" + value);
    return v;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The lines as start-up leaves them: in reset, deselected, interrupts through, low power.
const std::vector<std::string> kStartupWrites =
    concat({all_groups("rst", "0"), all_groups("modsel", "ff"), all_groups("irq_msk", "ff"),
            all_groups("lpmode", "ff")});

bool queue_exists() {
    mqd_t q = mq_open("/xcvr_isr_mq", O_RDONLY | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return errno != ENOENT;
    mq_close(q);
    return true;
}

TEST_F(XcvrDaemon, StartupHoldsEveryCageThenReleasesWhatTheFirstScanFinds) {
    board().qsfp(1, vboard::Qsfp::with_power_class(1)).qsfp(32, vboard::Qsfp::with_power_class(1));
    ASSERT_TRUE(start());
    std::vector<std::string> expected = concat(
        {kStartupWrites,
         {"port_1_8_rst=1", "port_25_32_rst=80", "port_1_8_modsel=fe", "port_25_32_modsel=7f"}});
    std::vector<std::string> w;
    ASSERT_TRUE(vboard::wait_until([&] { return (w = writes()).size() >= expected.size(); }));
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + expected.size()), expected);
    EXPECT_TRUE(logged("Create message queue /xcvr_isr_mq\n", 15));
    // Only the daemon's own threads post: the queue is the owner's alone.
    struct stat st;
    ASSERT_EQ(stat("/dev/mqueue/xcvr_isr_mq", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XcvrDaemon, SigtermLeavesEveryLineSafeAndRemovesTheQueue) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_attr(KEL_PORT_1_8 "irq_msk", "ff\n"));
    board().clear_journal();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(writes(), concat({all_groups("irq_msk", "0"), all_groups("modsel", "ff"),
                                all_groups("rst", "0"), all_groups("lpmode", "ff")}));
    for (const char *prefix : kPrefixes) {
        std::string p = prefix;
        EXPECT_EQ(board().attr(p + "irq_msk"), "0\n") << p;
        EXPECT_EQ(board().attr(p + "modsel"), "ff\n") << p;
        EXPECT_EQ(board().attr(p + "rst"), "0\n") << p;
        EXPECT_EQ(board().attr(p + "lpmode"), "ff\n") << p;
    }
    EXPECT_FALSE(queue_exists());
    EXPECT_TRUE(logged("Terminate kel_xcvr_servd\n", 15));
    EXPECT_TRUE(transfers({}).empty()) << "no module access on the way out";
}

struct StartupFault {
    const char *name;
    std::string attr;
    vboard::Fault fault;
    int status;
    std::string message;
    std::vector<std::string> writes;  // everything written before the daemon ended
    friend void PrintTo(const StartupFault &c, std::ostream *os) { *os << c.name; }
};

class XcvrStartupFault : public XcvrDaemon, public ::testing::WithParamInterface<StartupFault> {};

TEST_P(XcvrStartupFault, TakesTheExitPath) {
    const StartupFault &c = GetParam();
    board().fault(c.attr, c.fault);
    // Whoever started it learns the failure: the starter exits with the code.
    EXPECT_FALSE(start(false));
    EXPECT_EQ(starter_status_, std::optional<int>(c.status));
    EXPECT_TRUE(logged(c.message, 12));
    EXPECT_TRUE(logged("Quit daemon kel_xcvr_servd for monitor xcvr status\n", 15));
    EXPECT_EQ(writes(), c.writes);
    EXPECT_FALSE(queue_exists());
}

std::vector<std::string> first(size_t n, std::vector<std::string> more = {}) {
    std::vector<std::string> v(kStartupWrites.begin(), kStartupWrites.begin() + n);
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, XcvrStartupFault,
    ::testing::Values(
        StartupFault{.name = "MissingRst",
                     .attr = KEL_PORT_1_8 "rst",
                     .fault = vboard::Fault::missing(),
                     .status = ENOENT,
                     .message = "Failed to open " KEL_PORT_1_8 "rst (No such file or directory)\n",
                     .writes = {}},
        StartupFault{.name = "RefusedModsel",
                     .attr = KEL_PORT_17_24 "modsel",
                     .fault = vboard::Fault::write_error(EIO),
                     .status = EIO,
                     .message = "Failed to write " KEL_PORT_17_24 "modsel (Input/output error)\n",
                     .writes = first(6, {"port_17_24_modsel=ff !5"})},
        StartupFault{
            .name = "RefusedLpmode",
            .attr = KEL_PORT_25_32 "lpmode",
            .fault = vboard::Fault::write_error(EBUSY),
            .status = EBUSY,
            .message = "Failed to write " KEL_PORT_25_32 "lpmode (Device or resource busy)\n",
            .writes = first(15, {"port_25_32_lpmode=ff !16"})}),
    [](const ::testing::TestParamInfo<StartupFault> &info) { return info.param.name; });

// A failing attribute ends one interrupt thread at its first event, its GPE
// left disabled; the other half is still served.
struct IsrdFault {
    const char *name;
    std::string attr;
    vboard::Fault fault;
    int port;        // the module whose interrupt meets the fault
    int other_port;  // a module of the other half, set up afterwards
    std::string gpe_file;
    std::string message;
    std::string quit;
    friend void PrintTo(const IsrdFault &c, std::ostream *os) { *os << c.name; }
};

class XcvrIsrdFault : public XcvrDaemon, public ::testing::WithParamInterface<IsrdFault> {};

TEST_P(XcvrIsrdFault, EndsOnlyThatInterruptThread) {
    const IsrdFault &c = GetParam();
    ASSERT_TRUE(start());
    board().fault(c.attr, c.fault);
    board().qsfp(c.port, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(logged(c.message, 12));
    ASSERT_TRUE(logged(c.quit, 12));
    std::string last;
    for (const auto &e : board().journal())
        if (e.path == c.gpe_file) last = e.bytes.substr(0, e.bytes.find('\n'));
    EXPECT_EQ(last, "disable");
    board().qsfp(c.other_port, vboard::Qsfp::with_power_class(3));
    EXPECT_TRUE(wait_setup(c.other_port));
    EXPECT_TRUE(sb_->alive(pid_));
    EXPECT_EQ(log().count(setup_pass(c.port)), 0u);
    EXPECT_EQ(log().count("Interrupt port " + std::to_string(c.port) + " arrivals.\n"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, XcvrIsrdFault,
    ::testing::Values(
        IsrdFault{
            .name = "MissingIrqStatus",
            .attr = KEL_PORT_9_16 "irq_status",
            .fault = vboard::Fault::missing(),
            .port = 5,
            .other_port = 24,
            .gpe_file = "/sys/firmware/acpi/interrupts/gpe47",
            .message = "Failed to open " KEL_PORT_9_16 "irq_status (No such file or directory)\n",
            .quit = "Quit thread from kel_xcvr_isrd function (port1 - port16)\n"},
        IsrdFault{.name = "RefusedIrqMsk",
                  .attr = KEL_PORT_17_24 "irq_msk",
                  .fault = vboard::Fault::write_error(EIO),
                  .port = 24,
                  .other_port = 5,
                  .gpe_file = "/sys/firmware/acpi/interrupts/gpe02",
                  .message = "Failed to write " KEL_PORT_17_24 "irq_msk (Input/output error)\n",
                  .quit = "Quit thread from kel_xcvr_isrd function (port17 - port32)\n"}),
    [](const ::testing::TestParamInfo<IsrdFault> &info) { return info.param.name; });

TEST_F(XcvrDaemon, MissingPresentEndsOnlyThePollThread) {
    board().fault(KEL_PORT_9_16 "present", vboard::Fault::missing());
    ASSERT_TRUE(start());
    EXPECT_TRUE(
        logged("Failed to open " KEL_PORT_9_16 "present (No such file or directory)\n", 12));
    EXPECT_TRUE(
        logged("Quit thread from kel_xcvr_polld function (No such file or directory)\n", 15));
    // The interrupt threads still serve their GPEs.
    board().gpe_event(0x02);
    EXPECT_TRUE(
        logged("Receive unknown interrupt from port17 - port32 "
               "(kel_acpi PNP0C01:00 00000002 00000000)\n",
               12));
    EXPECT_TRUE(sb_->alive(pid_));
    EXPECT_EQ(writes(), kStartupWrites);
}

}  // namespace
