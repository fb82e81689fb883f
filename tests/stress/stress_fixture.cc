/*
 * Gives a stress test its sandbox, virtual board and two daemon objects, draws random choices from
 * one seeded generator, and waits for activity to die down. SetUp builds them in dependency order:
 * the board needs the sandbox and the daemons need the board. TearDown ends the daemons before it
 * reads the log, so a failure report can include what they logged while ending. The free functions
 * reduce journal entries and message queues to values a test can compare.
 */
#include "stress_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "kel_board_paths.h"

namespace stress {
namespace {

constexpr uint32_t kDefaultSeed = 20261218;
constexpr size_t kLogTail = 150;

using Clock = std::chrono::steady_clock;

bool begins(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

uint32_t seed_from_env() {
    const char *s = getenv("KEL_STRESS_SEED");
    if (s == nullptr || *s == '\0') return kDefaultSeed;
    // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" seeds with 8. Text that is no
    // number gives 0, not the default.
    return static_cast<uint32_t>(strtoul(s, nullptr, 0));
}

}  // namespace

std::string write_text(const vboard::JournalEntry &e) {
    if (e.kind == vboard::JournalEntry::Kind::kScript) return "script " + e.bytes;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. The
    // value stops at its first NUL byte.
    return e.path.substr(e.path.rfind('/') + 1) + "=" + e.bytes.substr(0, e.bytes.find('\0'));
}

bool is_port_write(const vboard::JournalEntry &e) {
    return e.kind == vboard::JournalEntry::Kind::kWrite &&
           (begins(e.path, KEL_CPLD2 "/port_") || begins(e.path, KEL_CPLD3 "/port_"));
}

std::vector<std::string> queues() {
    std::vector<std::string> out;
    if (DIR *dir = opendir("/dev/mqueue")) {
        while (struct dirent *d = readdir(dir))
            if (d->d_name[0] != '.') out.push_back(d->d_name);
        closedir(dir);
    }
    // readdir promises no order; sorting lets callers compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

long queued(const char *name) {
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return -1;
    struct mq_attr attr = {};
    long n = mq_getattr(q, &attr) == 0 ? attr.mq_curmsgs : -1;
    mq_close(q);
    return n;
}

std::string setup_pass(int port) {
    return "Port " + std::to_string(port) +
           " transceiver is ready by DataNotReady bit and setup pass\n";
}

void Stress::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    seed_ = seed_from_env();
    rng_.seed(seed_);
    RecordProperty("seed", std::to_string(seed_));
    sb_ = std::make_unique<vboard::Sandbox>();
    board_ = std::make_unique<vboard::Board>(*sb_);
    irq_ = std::make_unique<kel_test::Daemon>(*board_, KEL_IRQ_SYSD_BIN);
    xcvr_ = std::make_unique<kel_test::Daemon>(*board_, KEL_XCVR_SERVD_BIN);
}

void Stress::TearDown() {
    // GoogleTest calls TearDown even when SetUp stopped early, and log() would then dereference a
    // null sandbox.
    if (!sb_) return;
    irq_.reset();
    xcvr_.reset();
    if (!HasFailure()) return;
    std::vector<vboard::LogLine> lines = log().lines();
    std::ostringstream tail;
    // The comparison keeps the unsigned subtraction from wrapping: 400 lines start at 250, 100
    // lines at 0.
    size_t first = lines.size() > kLogTail ? lines.size() - kLogTail : 0;
    for (size_t i = first; i < lines.size(); i++)
        tail << i << " <" << lines[i].priority << "> " << lines[i].ident << ": " << lines[i].text;
    ADD_FAILURE() << "seed " << seed_ << " (KEL_STRESS_SEED=" << seed_
                  << " replays its random choices)\n"
                  << "last lines of " << lines.size() << " logged:\n"
                  << tail.str();
}

int Stress::uniform(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
}

bool Stress::chance(double p) {
    return std::bernoulli_distribution(p)(rng_);
}

vboard::Millis Stress::random_wait(int max_ms, int power) {
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    // With max_ms 1500 and power 3, a u of 0.5 gives 187 ms; the cast drops the fraction.
    return vboard::Millis(static_cast<int>(max_ms * std::pow(u, power)));
}

bool Stress::hold(const kel_test::Daemon &d, vboard::Millis budget) {
    return !vboard::wait_until([&] { return !d.running(); }, budget);
}

void Stress::mark(const std::string &what) {
    ASSERT_TRUE(kel_test::mark(log(), what)) << what;
}

bool Stress::settle(const std::function<size_t()> &activity, const std::function<bool()> &ok,
                    vboard::Millis quiet, vboard::Millis timeout) {
    auto deadline = Clock::now() + timeout;
    size_t last = activity();
    auto since = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(vboard::Millis(20));
        size_t now = activity();
        // Only a change restarts the quiet period. A false ok() does not, so once things are quiet
        // it is asked again about every 20 ms until it holds or the deadline passes.
        if (now != last) {
            last = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet && ok()) {
            return true;
        }
        if (Clock::now() > deadline) return false;
    }
}

std::vector<std::string> Stress::unexpected_warnings(
    const std::vector<std::string> &allowed) const {
    std::vector<std::string> out;
    for (const vboard::LogLine &l : sb_->syslog().lines()) {
        // The whole priority is compared, facility included, so errors and other levels are not
        // reported here.
        if (l.priority != kWarn) continue;
        bool ok = false;
        for (const std::string &p : allowed) ok = ok || begins(l.text, p);
        if (!ok) out.push_back(l.text);
    }
    return out;
}

}  // namespace stress
