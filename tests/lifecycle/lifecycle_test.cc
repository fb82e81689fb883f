// Both daemons end to end, around their own work: one instance at a time,
// whatever stdio the starter was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon_launcher.h"
#include "log_lines.h"
#include "vboard/board.h"

namespace {

constexpr int kErr = 11;       // LOG_USER | LOG_ERR
constexpr int kRunning = 75;   // the status of a start refused for a running instance

struct DaemonCase {
    const char *name;
    const char *bin;
    const char *queue;  // one of the daemon's queues
    kel_test::Listening listening;
    const char *settled;  // the last line of its start-up's work on this board
};

const DaemonCase kDaemons[] = {
    {.name = "kel_irq_sysd",
     .bin = KEL_IRQ_SYSD_BIN,
     .queue = "/sys_psu_mq",
     .listening = {.acpid_clients = 1, .gpes = {0x01}},
     .settled = "The fan module 6 was present\n"},
    {.name = "kel_xcvr_servd",
     .bin = KEL_XCVR_SERVD_BIN,
     .queue = "/xcvr_isr_mq",
     .listening = {.acpid_clients = 2, .gpes = {0x47, 0x02}},
     .settled = nullptr},
};

void PrintTo(const DaemonCase &d, std::ostream *os) {
    *os << d.name;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool queue_exists(const char *name) {
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1)) return false;
    mq_close(q);
    return true;
}

class Lifecycle : public ::testing::TestWithParam<DaemonCase> {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_ = std::make_unique<vboard::Sandbox>();
        board_ = std::make_unique<vboard::Board>(*sb_);
        board_->brd_type(1)
            .psu(0, vboard::Psu::normal())
            .psu(1, vboard::Psu::normal())
            .trays_all_good();
        board_->start();
        first_ = std::make_unique<kel_test::Daemon>(*board_, GetParam().bin);
    }
    void TearDown() override {
        first_.reset();
        if (HasFailure() && sb_) ADD_FAILURE() << "syslog:\n" << sb_->syslog().dump();
    }
    // Starts the binary by hand through sh with stdio redirected as given,
    // its stderr also kept in a file; the starter's status.
    std::optional<int> start_by_hand(const std::string &redirect = "2>/run/second.err") {
        pid_t starter = sb_->spawn({"/bin/sh", "-c", std::string("exec ") + GetParam().bin + " " +
                                                          redirect});
        return sb_->wait_exit(starter, kel_test::kStartWait);
    }
    std::string pid_file() const {
        return file_text(std::string("/run/") + GetParam().name + ".pid");
    }

    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<vboard::Board> board_;
    std::unique_ptr<kel_test::Daemon> first_;
};

// A second start by hand finds the first running: one line names it, at
// LOG_ERR and on the caller's stderr; no board write, no queue removed, the
// pid file the same; the first goes on. Once the first is killed outright, a
// new start works at once: the lock went with it.
TEST_P(Lifecycle, SecondInstanceChangesNothingAndSaysWhoRuns) {
    const DaemonCase &d = GetParam();
    ASSERT_TRUE(first_->start(d.listening)) << first_->failure();
    const std::string pid = pid_file();
    ASSERT_EQ(pid, std::to_string(first_->pid()) + "\n");
    // The PSU and fan services finish their own start-up after readiness: the
    // fan service's last step starts the fan control.
    if (d.settled) {
        ASSERT_TRUE(sb_->syslog().wait_for(d.settled));
        ASSERT_TRUE(board_->wait_journal([](const vboard::JournalEntry &e) {
            return e.kind == vboard::JournalEntry::Kind::kScript && e.bytes == "start";
        })) << board_->dump();
    }
    board_->clear_journal();

    EXPECT_EQ(start_by_hand(), std::optional<int>(kRunning));
    const std::string line = std::string(d.name) + " is already running, pid " +
                             std::to_string(first_->pid()) + "\n";
    EXPECT_TRUE(sb_->syslog().wait_for(line, kErr));
    EXPECT_EQ(file_text("/run/second.err"), line);
    for (const vboard::JournalEntry &e : board_->journal()) {
        ADD_FAILURE() << "written after the second start: " << e.path << " " << e.bytes;
    }
    EXPECT_EQ(pid_file(), pid);
    EXPECT_TRUE(queue_exists(d.queue));
    EXPECT_TRUE(first_->running());
    EXPECT_EQ(sb_->syslog().count(line), 1u);

    ASSERT_EQ(kill(first_->pid(), SIGKILL), 0);
    ASSERT_TRUE(first_->wait_exit().has_value());
    kel_test::Daemon again(*board_, d.bin);
    EXPECT_TRUE(again.start(d.listening)) << again.failure();
    EXPECT_EQ(again.terminate(), std::optional<int>(0));
}

// Started while the first is still in its start-up: the one that comes second,
// whichever it is, is refused and the other completes.
TEST_P(Lifecycle, SecondStartDuringStartUpIsRefused) {
    const DaemonCase &d = GetParam();
    pid_t a = sb_->spawn({d.bin});
    pid_t b = sb_->spawn({d.bin});
    std::optional<int> sa = sb_->wait_exit(a, kel_test::kStartWait);
    std::optional<int> sb = sb_->wait_exit(b, kel_test::kStartWait);
    ASSERT_TRUE(sa && sb);
    EXPECT_TRUE((*sa == 0 && *sb == kRunning) || (*sa == kRunning && *sb == 0))
        << *sa << " " << *sb;
    std::optional<pid_t> pid = sb_->find_process(d.name);
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid_file(), std::to_string(*pid) + "\n");
    EXPECT_EQ(kel_test::stop_daemon(*sb_, *pid), std::optional<int>(0));
}

// Stdin, stdout and stderr closed in every combination: the starter returns
// with the start-up's outcome as usual, and the daemon's 0 to 2 are /dev/null.
TEST_P(Lifecycle, StartsWithAnyStdioClosed) {
    const DaemonCase &d = GetParam();
    for (int closed = 1; closed < 8; closed++) {
        std::string redirect;
        if (closed & 1) redirect += " <&-";
        if (closed & 2) redirect += " >&-";
        if (closed & 4) redirect += " 2>&-";
        SCOPED_TRACE(redirect);
        ASSERT_EQ(start_by_hand(redirect), std::optional<int>(0));
        std::optional<pid_t> pid = sb_->find_process(d.name);
        ASSERT_TRUE(pid);
        for (int fd = 0; fd <= 2; fd++) {
            char target[64] = {};
            std::string link = "/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd);
            ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
            EXPECT_STREQ(target, "/dev/null") << fd;
        }
        ASSERT_EQ(kel_test::stop_daemon(*sb_, *pid), std::optional<int>(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Daemons, Lifecycle, ::testing::ValuesIn(kDaemons),
                         [](const ::testing::TestParamInfo<DaemonCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
