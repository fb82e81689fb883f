// The SysV init scripts as installed, run against the virtual board: start
// detaches the daemon, status finds it, stop ends it with SIGTERM.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "child.h"
#include "vboard/board.h"

namespace {

using vboard::Board;
using vboard::Psu;
using vboard::Qsfp;

struct Service {
    const char *script;  // init script name
    const char *daemon;
    const char *control;  // an attribute its start-up writes
};

void PrintTo(const Service &s, std::ostream *os) {
    *os << s.script;
}

class OpsService : public ::testing::TestWithParam<Service> {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        char dir[] = "/tmp/ops-service-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        ops_test::RunResult r =
            ops_test::run({KEL_CMAKE, "--install", KEL_BUILD_DIR, "--prefix", root_}, kInstall);
        ASSERT_EQ(r.status, 0) << r.output;
        sb_.emplace();
        board_.emplace(*sb_);
        board_->brd_type(1).psu(0, Psu::normal()).psu(1, Psu::normal()).trays_all_good();
        board_->qsfp(3, Qsfp::with_power_class(2)).start();
    }
    void TearDown() override {
        board_.reset();
        sb_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    ops_test::RunResult service(const std::string &action) {
        return ops_test::run({root_ + "/etc/init.d/" + GetParam().script, action}, kScript);
    }

    static constexpr std::chrono::seconds kInstall{60};
    static constexpr std::chrono::seconds kScript{30};
    std::string root_;
    std::optional<vboard::Sandbox> sb_;
    std::optional<Board> board_;
};

TEST_P(OpsService, StartStatusStop) {
    const std::string daemon = GetParam().daemon;
    ops_test::RunResult r = service("status");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find(daemon + " is not running"), std::string::npos) << r.output;

    r = service("start");
    ASSERT_EQ(r.status, 0) << r.output;
    std::optional<pid_t> pid = sb_->find_process(daemon);
    ASSERT_TRUE(pid.has_value()) << sb_->syslog().dump();
    r = service("status");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(daemon + " is running"), std::string::npos) << r.output;
    // A second start leaves the running daemon alone.
    EXPECT_EQ(service("start").status, 0);
    EXPECT_EQ(sb_->find_process(daemon), pid);

    r = service("stop");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(sb_->syslog().wait_for("Terminate " + daemon + "\n", -1, std::chrono::seconds(15)))
        << sb_->syslog().dump();
    EXPECT_EQ(service("status").status, 3);
    // Stopping what is not running is no failure.
    EXPECT_EQ(service("stop").status, 0);
}

// start returns once the daemon's start-up is over, and says how it went: a
// missing control attribute fails it, and nothing is left running; on a sound
// board the daemon runs, with its pid file, when start returns.
TEST_P(OpsService, StartReportsTheStartUpsOutcome) {
    const std::string daemon = GetParam().daemon;
    board_->fault(GetParam().control, vboard::Fault::missing());
    ops_test::RunResult r = service("start");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("failed"), std::string::npos) << r.output;
    EXPECT_TRUE(sb_->syslog().wait_for(std::string("Failed to open ") + GetParam().control +
                                       " (No such file or directory)\n"));
    EXPECT_FALSE(sb_->find_process(daemon, vboard::Millis(0)).has_value());
    EXPECT_EQ(service("status").status, 3);

    board_->clear_fault(GetParam().control);
    r = service("start");
    ASSERT_EQ(r.status, 0) << r.output;
    std::optional<pid_t> pid = sb_->find_process(daemon, vboard::Millis(0));
    ASSERT_TRUE(pid.has_value()) << sb_->syslog().dump();
    EXPECT_EQ(sb_->read_file("/run/" + daemon + ".pid"), std::to_string(*pid) + "\n");
    EXPECT_EQ(service("stop").status, 0);
}

INSTANTIATE_TEST_SUITE_P(, OpsService,
                         ::testing::Values(Service{"kel-irq-sysd", "kel_irq_sysd",
                                                   "/sys/bus/i2c/devices/1-0032/pcie_int_msk"},
                                           Service{"kel-xcvr-servd", "kel_xcvr_servd",
                                                   "/sys/bus/i2c/devices/1-0032/port_1_8_rst"}),
                         [](const ::testing::TestParamInfo<Service> &i) {
                             std::string n = i.param.daemon;
                             return n == "kel_irq_sysd" ? std::string("IrqSysd")
                                                        : std::string("XcvrServd");
                         });

}  // namespace
