// The acpid event loop: against a scripted acpid for exact splits, and against
// Debian's acpid for real bursts, hang-ups and absence.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel_sys_serv_gpe.h"
#include "sandbox_fixture.h"
#include "vboard/sandbox.h"

namespace {

using std::string_literals::operator""s;
constexpr int kWarn = 12;
constexpr const char *kGpe01 = "/sys/firmware/acpi/interrupts/gpe01";
const std::string kLine01 = "kel_acpi PNP0C01:00 00000001 00000000";
const std::string kLine47 = "kel_acpi PNP0C01:00 00000047 00000000";
const std::string kEnable = "enable\n\0\0\0"s;
const std::string kDisable = "disable\n\0\0"s;

// Runs the loop for GPE 0x01 on its own thread and records each dispatch.
class Loop {
  public:
    explicit Loop(vboard::Sandbox &sb, int stop_after = -1) : sb_(sb), stop_after_(stop_after) {
        thread_ = std::thread([this] {
            tid_ = gettid();
            result_ = kel_sys_serv_gpe_event_loop(0x01, &Loop::dispatch, this);
            done_ = true;
        });
    }
    ~Loop() {
        if (thread_.joinable()) thread_.join();
    }
    bool wait_done(vboard::Millis t = vboard::kDefaultWait) {
        return vboard::wait_until([this] { return done_.load(); }, t);
    }
    int result() const { return result_; }
    int events() const { return events_; }
    pid_t tid() const { return tid_; }
    std::vector<std::string> chunks() {
        std::lock_guard<std::mutex> g(mu_);
        return chunks_;
    }
    std::vector<std::string> gpe_at_dispatch() {
        std::lock_guard<std::mutex> g(mu_);
        return gpe_at_dispatch_;
    }

  private:
    static int dispatch(const char *chunk, void *arg) {
        auto *self = static_cast<Loop *>(arg);
        {
            std::lock_guard<std::mutex> g(self->mu_);
            self->chunks_.emplace_back(chunk);
            self->gpe_at_dispatch_.push_back(self->sb_.read_file(kGpe01));
        }
        int n = ++self->events_;
        return n == self->stop_after_ ? -125 : 0;
    }

    vboard::Sandbox &sb_;
    int stop_after_;
    std::mutex mu_;
    std::vector<std::string> chunks_, gpe_at_dispatch_;
    std::atomic<int> events_{0};
    std::atomic<bool> done_{false};
    std::atomic<pid_t> tid_{0};
    int result_ = 0;
    std::thread thread_;
};

// A scripted acpid: sends chosen chunks, each received on its own.
class FakeAcpid {
  public:
    FakeAcpid() {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/var/run/acpid.socket");
        if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_, 4) != 0)
            throw std::runtime_error(std::string("fake acpid: ") + strerror(errno));
    }
    ~FakeAcpid() {
        hang_up();
        close(listen_);
        unlink("/var/run/acpid.socket");
    }
    void accept_client() { client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Sends one chunk and waits until the reader has taken all of it.
    void send_chunk(const std::string &bytes) {
        ASSERT_EQ(send(client_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        ASSERT_TRUE(vboard::wait_until([this] {
            int outq = -1;
            return ioctl(client_, SIOCOUTQ, &outq) == 0 && outq == 0;
        }));
    }
    void hang_up() {
        if (client_ >= 0) close(client_);
        client_ = -1;
    }

  private:
    int listen_ = -1;
    int client_ = -1;
};

class GpeLoopTest : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        sb().write_file(kGpe01, "");
    }
};

struct SplitCase {
    const char *name;
    std::vector<std::string> chunks;
    int events;
};

TEST_F(GpeLoopTest, EveryEventCountsOnceWhateverTheSplit) {
    const std::string L = kLine01;
    const SplitCase cases[] = {
        {"line then newline, as acpid writes", {L, "\n", L, "\n", L, "\n"}, 3},
        {"two lines in one go", {L + "\n" + L + "\n"}, 2},
        {"split mid-line", {L.substr(0, 10), L.substr(10) + "\n"}, 1},
        {"newline glued to the next line", {L, "\n" + L, "\n"}, 2},
        {"foreign lines skipped",
         {"ac_adapter ACPI0003:00 00000080 00000000\n", kLine47 + "\n", L + "\n"},
         1},
        {"over-long line counts once", {L + "-and-more-text-beyond-38\n", L + "\n"}, 2},
        {"cut-off prefix does not count", {L.substr(0, 30) + "\n", L + "\n"}, 1},
        {"event before its newline arrives", {L}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto acpid = std::make_unique<FakeAcpid>();
        Loop loop(sb());
        acpid->accept_client();
        for (const auto &chunk : c.chunks) acpid->send_chunk(chunk);
        ASSERT_TRUE(vboard::wait_until([&] { return loop.events() >= c.events; }));
        acpid->hang_up();
        ASSERT_TRUE(loop.wait_done());
        EXPECT_EQ(loop.events(), c.events);
        EXPECT_EQ(loop.result(), ECONNRESET);
        for (const auto &chunk : loop.chunks()) EXPECT_EQ(chunk, L);
        for (const auto &gpe : loop.gpe_at_dispatch()) EXPECT_EQ(gpe, kDisable);
        // After the last dispatch the loop enabled the GPE again before waiting.
        EXPECT_EQ(sb().read_file(kGpe01), kEnable);
    }
}

TEST_F(GpeLoopTest, ReceiveInterruptedBySignalIsRepeated) {
    static std::atomic<int> handled{0};
    struct sigaction sa {};
    sa.sa_handler = [](int) { handled++; };
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: recv fails with EINTR

    FakeAcpid acpid;
    Loop loop(sb());
    acpid.accept_client();
    auto sleeping_in_recv = [&] {
        std::ifstream st("/proc/self/task/" + std::to_string(loop.tid()) + "/stat");
        std::string pid, comm, state;
        st >> pid >> comm >> state;
        return sb().read_file(kGpe01) == kEnable && state == "S";
    };
    ASSERT_TRUE(vboard::wait_until(sleeping_in_recv));
    syscall(SYS_tgkill, getpid(), loop.tid(), SIGUSR1);
    ASSERT_TRUE(vboard::wait_until([] { return handled.load() == 1; }));
    acpid.send_chunk(kLine01 + "\n");
    EXPECT_TRUE(vboard::wait_until([&] { return loop.events() == 1; }));
    acpid.hang_up();
    ASSERT_TRUE(loop.wait_done());
    EXPECT_EQ(loop.result(), ECONNRESET);
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(GpeLoopTest, RealAcpidBurstsLoseNothing) {
    sb().start_acpid();
    constexpr int kStop = 60;
    Loop loop(sb(), kStop);
    ASSERT_TRUE(sb().wait_acpid_clients(1));
    std::string burst;
    for (int i = 0; i < 20; i++) burst += kLine01 + "\n" + kLine47 + "\n";
    sb().acpid_write(burst);  // 20 events among 20 foreign lines, back to back
    ASSERT_TRUE(vboard::wait_until([&] { return loop.events() == 20; }));
    for (int i = 0; i < kStop - 20; i++) sb().acpid_event(kLine01);
    ASSERT_TRUE(loop.wait_done(vboard::Millis(10000)));
    EXPECT_EQ(loop.events(), kStop);
    EXPECT_EQ(loop.result(), -125);  // the dispatch step's own code stops the loop
    for (const auto &gpe : loop.gpe_at_dispatch()) EXPECT_EQ(gpe, kDisable);
}

TEST_F(GpeLoopTest, AcpidHangingUpStopsTheLoop) {
    sb().start_acpid();
    Loop loop(sb());
    ASSERT_TRUE(sb().wait_acpid_clients(1));
    sb().acpid_event(kLine01);
    ASSERT_TRUE(vboard::wait_until([&] { return loop.events() == 1; }));
    sb().stop_acpid();
    ASSERT_TRUE(loop.wait_done());
    EXPECT_EQ(loop.result(), ECONNRESET);
    EXPECT_TRUE(sb().syslog().wait_for(
        "Failed to receive ACPI socket for GPE01 (Connection reset by peer)\n", kWarn))
        << sb().syslog().dump();
}

TEST_F(GpeLoopTest, AcpidAbsentStopsBeforeEnabling) {
    Loop loop(sb());
    ASSERT_TRUE(loop.wait_done());
    EXPECT_EQ(loop.result(), ENOENT);
    EXPECT_EQ(loop.events(), 0);
    EXPECT_EQ(sb().read_file(kGpe01), kDisable);  // the quiet disable, never enabled
    EXPECT_TRUE(sb().syslog().wait_for(
        "Failed to connect ACPI socket for GPE01 (No such file or directory)\n", kWarn))
        << sb().syslog().dump();
}

TEST_F(GpeLoopTest, MissingControlFileStopsAtEnable) {
    sb().remove(kGpe01);
    FakeAcpid acpid;
    Loop loop(sb());
    ASSERT_TRUE(loop.wait_done());
    EXPECT_EQ(loop.result(), -ENOENT);
    const std::string msg =
        "Failed to open /sys/firmware/acpi/interrupts/gpe01 (No such file or directory)\n";
    auto &log = sb().syslog();
    // Once for the quiet disable, once for the enable that stops the loop.
    EXPECT_TRUE(vboard::wait_until([&] { return log.count(msg, kWarn) == 2; })) << log.dump();
}

}  // namespace
