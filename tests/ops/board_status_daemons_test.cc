// kel-board-status on whether the daemons run: a daemon started on the
// virtual board shows as up in text, JSON and metrics, and as down once
// stopped; a pid file that names the wrong process, or a process of the right
// name that does not hold the instance lock, shows as down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "child.h"
#include "daemon_launcher.h"
#include "kel_status/panel.h"
#include "status_support.h"
#include "vboard/board.h"

namespace {

using nlohmann::json;
using vboard::Psu;

// Runs the status tool against a virtual board and checks how it reports two daemons. The first
// test starts the real kel_irq_sysd, follows it through text, JSON and metrics, then terminates it
// and looks again. The later tests start no daemon: they forge its pid file and lock file, then
// read the panel in process, where the exact reason can be compared. kel_xcvr_servd is not started
// here, so it is the constant "down" entry beside the daemon under test.
const std::string kTool = KEL_BOARD_STATUS_BIN;
const std::string kPidFile = "/run/kel_irq_sysd.pid";
const std::string kLockFile = "/run/kel_irq_sysd.lock";
// Carries no reason line, because the reason differs from test to test and each one appends its
// own. kXcvrDown can include its reason, since no test here writes that daemon's pid file.
const std::string kIrqDown =
    "kel_irq_sysd is not running: the PSUs, fans and LEDs below are not managed\n";
const std::string kXcvrDown =
    "kel_xcvr_servd is not running: the QSFP modules below are not managed\n"
    "  (no pid file /run/kel_xcvr_servd.pid)\n";

class OpsStatusDaemons : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
        board_->brd_type(1).psu(0, Psu::normal()).psu(1, Psu::normal()).trays_all_good();
        board_->start();
    }
    void TearDown() override {
        // Zero means that no impostor was started. Without this test, kill(0, SIGKILL) would hit
        // the whole process group of the test, and sb_ would be used even where SetUp ended before
        // filling it.
        if (sleeper_ > 0) {
            kill(sleeper_, SIGKILL);
            sb_->wait_exit(sleeper_);
        }
    }
    // A process named kel_irq_sysd that is not the daemon: sleep under its name.
    pid_t start_impostor() {
        std::filesystem::create_directories("/run/impostor");
        // The kernel takes a process's comm from the last part of the executed path, so this copy
        // of sleep passes a check by name. copy_file throws if the target exists, which allows one
        // impostor per sandbox.
        std::filesystem::copy_file("/bin/sleep", "/run/impostor/kel_irq_sysd");
        chmod("/run/impostor/kel_irq_sysd", 0755);
        sleeper_ = sb_->spawn({"/run/impostor/kel_irq_sysd", "600"});
        // A child keeps its parent's comm until it executes the new program. A panel read before
        // that would complain about the name instead of the lock.
        EXPECT_TRUE(vboard::wait_until([&] {
            return sb_->read_file("/proc/" + std::to_string(sleeper_) + "/comm") ==
                   "kel_irq_sysd\n";
        }));
        return sleeper_;
    }
    vboard::Board &board() { return *board_; }
    // Declared before board_, which is built on it, so that the board is destroyed first.
    std::optional<vboard::Sandbox> sb_;
    std::optional<vboard::Board> board_;
    pid_t sleeper_ = 0;
};

// Returns the first line that starts with prefix, without its newline, or "" if there is none. The
// newline in the search rules out matches inside a line, and also means that the very first line
// of prom is not found.
std::string prom_line(const std::string &prom, const std::string &prefix) {
    size_t at = prom.find("\n" + prefix);
    if (at == std::string::npos) return "";
    return prom.substr(at + 1, prom.find('\n', at + 1) - at - 1);
}

// The fields have fixed width and run from year to second, so comparing two results as strings
// compares the times. The start bounds below rely on that.
std::string utc(time_t t) {
    char buf[32];
    struct tm tm;
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
    return buf;
}

TEST_F(OpsStatusDaemons, StartedDaemonIsUpAndStoppedDown) {
    kel_test::Daemon daemon(board(), KEL_IRQ_SYSD_BIN);
    // Taken on both sides of start(), these two times bracket the moment the process began.
    time_t before = time(nullptr);
    ASSERT_TRUE(daemon.start({.acpid_clients = 1, .gpes = {0x01}})) << daemon.failure();
    time_t after = time(nullptr);
    std::string pid = std::to_string(daemon.pid());

    ops_test::RunResult text = ops_test::run({kTool});
    // Only the daemon that is not there is named first.
    EXPECT_EQ(text.output.rfind(kXcvrDown + "\nBoard type 1", 0), 0u) << text.output;
    EXPECT_EQ(text.output.find("kel_irq_sysd is not"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("\nkel_irq_sysd    yes " + pid), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("\nkel_xcvr_servd  no  -       -                   "
                               "transceivers.json none\n"),
              std::string::npos)
        << text.output;

    ops_test::RunResult out = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(out.output);
    json j = json::parse(out.output);
    const json &irq = j["daemons"][0];
    EXPECT_EQ(irq["daemon"], "kel_irq_sysd");
    EXPECT_EQ(irq["up"], true);
    EXPECT_EQ(irq["pid"], daemon.pid());
    EXPECT_TRUE(irq["why"].is_null());
    // The process start: /proc's boot time is whole seconds.
    std::string start = irq["start"].is_string() ? irq["start"].get<std::string>() : "";
    // A second of slack is needed each way. With a boot at 50.8 recorded as 50, a process started
    // 49.3 s later began at 100.1 but works out as 99.3, below a before of 100.
    EXPECT_GE(start, utc(before - 1));
    EXPECT_LE(start, utc(after + 1));
    EXPECT_EQ(irq["files"][0]["path"], "/run/kel_irq_sysd/events.json");
    EXPECT_TRUE(irq["files"][0]["mtime"].is_string()) << irq.dump();
    EXPECT_EQ(j["daemons"][1]["up"], false);
    EXPECT_EQ(j["daemons"][1]["why"], "no pid file /run/kel_xcvr_servd.pid");

    ops_test::RunResult prom = ops_test::run({kTool, "--prometheus"});
    EXPECT_NE(prom.output.find("\nkel_daemon_up{daemon=\"kel_irq_sysd\"} 1\n"), std::string::npos)
        << prom.output;
    EXPECT_NE(prom.output.find("\nkel_daemon_up{daemon=\"kel_xcvr_servd\"} 0\n"),
              std::string::npos);
    std::string line =
        prom_line(prom.output, "kel_daemon_start_timestamp_seconds{daemon=\"kel_irq_sysd\"} ");
    // The value follows the last space. A missing line counts as 0 and fails the lower bound,
    // where stod("") would throw.
    double started = line.empty() ? 0 : std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(started, static_cast<double>(before - 1)) << line;
    EXPECT_LE(started, static_cast<double>(after + 1)) << line;
    EXPECT_NE(prom.output.find("\nkel_daemon_file_mtime_seconds{daemon=\"kel_irq_sysd\","
                               "file=\"/run/kel_irq_sysd/events.json\"} "),
              std::string::npos);

    // The stop has to be an orderly one: a daemon that died could leave its pid file, and the
    // reason expected next would be a different one.
    ASSERT_EQ(daemon.terminate(), std::optional<int>(0));
    text = ops_test::run({kTool});
    EXPECT_EQ(
        text.output.rfind(kIrqDown + "  (no pid file /run/kel_irq_sysd.pid)\n" + kXcvrDown, 0), 0u)
        << text.output;
    EXPECT_NE(text.output.find("\nkel_irq_sysd    no  -       -                   events.json "),
              std::string::npos)
        << text.output;
    out = ops_test::run({kTool, "--json"});
    ops_test::expect_valid_json(out.output);
    j = json::parse(out.output);
    EXPECT_EQ(j["daemons"][0]["up"], false);
    EXPECT_TRUE(j["daemons"][0]["pid"].is_null());
    prom = ops_test::run({kTool, "--prometheus"});
    EXPECT_NE(prom.output.find("\nkel_daemon_up{daemon=\"kel_irq_sysd\"} 0\n"), std::string::npos);
    // With both daemons down there must be no sample at all, as a 0 would read as a start in 1970.
    // The brace keeps HELP and TYPE lines out of the search.
    EXPECT_EQ(prom.output.find("kel_daemon_start_timestamp_seconds{"), std::string::npos);
    // The counts the daemon left stay readable: they carry its start.
    EXPECT_NE(prom.output.find("\nkel_board_interrupts_total{source=\"VRHOT\"} 0\n"),
              std::string::npos)
        << prom.output;
}

// What a pid file can name that is not the running daemon. The test holds the
// lock itself in one case: the tool must see that the holder is not the process.
struct Impostor {
    // Also the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    bool impostor;         // the pid file names a sleep called kel_irq_sysd
    bool lock_names_it;    // the lock file holds that pid
    bool test_holds_lock;  // this test holds the instance lock
};

// gtest finds this by argument-dependent lookup; without it a failure would print the struct as
// raw bytes.
void PrintTo(const Impostor &c, std::ostream *os) {
    *os << c.name;
}

class OpsStatusImpostor : public OpsStatusDaemons,
                          public ::testing::WithParamInterface<Impostor> {};

TEST_P(OpsStatusImpostor, IsDown) {
    const Impostor &c = GetParam();
    // The test's own pid is a live process with another name, so the name check has to catch it.
    pid_t pid = c.impostor ? start_impostor() : getpid();
    sb_->write_file(kPidFile, std::to_string(pid) + "\n");
    if (c.lock_names_it) sb_->write_file(kLockFile, std::to_string(pid) + "\n");
    int lock = -1;
    if (c.test_holds_lock) {
        // Opened without O_TRUNC, so the pid written above stays in the file while this process
        // holds the lock.
        lock = open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    std::string who = "pid " + std::to_string(pid);
    std::string why = c.impostor ? who + " does not hold " + kLockFile
                                 : who + " is " + sb_->read_file("/proc/self/comm").substr(0, 15);
    // comm is at most 15 characters plus a newline. A shorter name still has its newline after
    // substr(0, 15) and is cut here; a full one has none, so find gives npos and everything stays.
    if (!c.impostor) why = why.substr(0, why.find('\n')) + ", not kel_irq_sysd";

    kel_status::Panel p = kel_status::read_panel();
    ASSERT_EQ(p.daemons.size(), 2u);
    EXPECT_EQ(p.daemons[0].up, false);
    EXPECT_EQ(p.daemons[0].why, why);
    std::string text = kel_status::render_panel(p);
    EXPECT_EQ(text.rfind(kIrqDown + "  (" + why + ")\n", 0), 0u) << text;
    EXPECT_NE(kel_status::render_prometheus(p).find("\nkel_daemon_up{daemon=\"kel_irq_sysd\"} 0\n"),
              std::string::npos);
    // A daemon that is down is a finding, not a failed read, even where the lock file does not
    // exist.
    EXPECT_TRUE(p.unreadable().empty()) << text;
    // Closing the descriptor releases the lock, so it waits until the panel has been read.
    if (lock >= 0) close(lock);
}

// The flags follow the order of the struct's fields. The last three rows expect the same reason,
// whether the lock file is absent, names the pid with nobody holding it, or is held by this test.
INSTANTIATE_TEST_SUITE_P(, OpsStatusImpostor,
                         ::testing::Values(Impostor{"OtherProcess", false, false, false},
                                           Impostor{"NoLockFile", true, false, false},
                                           Impostor{"LockFree", true, true, false},
                                           Impostor{"LockHeldByAnother", true, true, true}),
                         [](const ::testing::TestParamInfo<Impostor> &i) {
                             return std::string(i.param.name);
                         });

// A pid file left by a daemon that has ended, and one that names no process.
TEST_F(OpsStatusDaemons, StalePidFileIsDown) {
    pid_t gone = sb_->spawn({"/bin/true"});
    // The child must be reaped first, since a zombie still has its entry in /proc.
    ASSERT_EQ(sb_->wait_exit(gone), std::optional<int>(0));
    // "12ab" must not pass as pid 12, which is what a parser that stops at the first non-digit
    // would make of it.
    const std::pair<std::string, std::string> cases[] = {
        {std::to_string(gone) + "\n", "pid " + std::to_string(gone) + " has ended"},
        {"", "its pid file /run/kel_irq_sysd.pid names no process"},
        {"12ab\n", "its pid file /run/kel_irq_sysd.pid names no process"},
    };
    for (const auto &[content, why] : cases) {
        sb_->write_file(kPidFile, content);
        kel_status::Panel p = kel_status::read_panel();
        EXPECT_EQ(p.daemons[0].up, false) << content;
        EXPECT_EQ(p.daemons[0].why, why);
    }
}

}  // namespace
