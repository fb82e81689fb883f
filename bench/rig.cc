/*
 * Brings a simulated board and its two daemons to a known idle state and keeps the evidence the
 * measurements need. The constructor builds the sandbox and board, start() launches the daemons
 * one after the other, and steady() then holds the caller until the expected log lines and the fan
 * script have been seen. Syslog lines reach LogClock through a callback, and waiters are woken as
 * each one arrives. Every daemon shares one mapped AllocPage with the bench, created before the
 * daemon and armed once it is up.
 */
#include "rig.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "daemon_launcher.h"

namespace bench {

namespace {

// Limits each single wait in steady(), not their sum.
constexpr std::chrono::milliseconds kSteadyWait{30000};
// After the last start-up event, poll cycles that may still post (the fan
// trays' held-back cycles) have passed.
constexpr std::chrono::milliseconds kSettle{1500};
constexpr char kRunDir[] = "/run/kel-bench";

}  // namespace

void LogClock::take(const vboard::LogLine &line) {
    // Stamped before the lock is taken, so waiting for a reader does not shift the arrival time.
    StampedLine s{Clock::now(), line.priority, line.ident, line.text};
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(std::move(s));
    }
    cv_.notify_all();
}

// pred is tested before the first sleep, so lines already present count. It runs with mu_ held and
// must not call size() or since(), which would lock mu_ again.
bool LogClock::wait(const std::function<bool(const std::vector<StampedLine> &)> &pred,
                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

bool LogClock::wait_nth(const std::string &text, size_t from, size_t n,
                        std::chrono::milliseconds timeout, Clock::time_point *at) {
    return wait(
        [&](const std::vector<StampedLine> &lines) {
            // Counted afresh on every wake-up, as the whole range is rescanned. With n = 2 and
            // lines X, Y, X, the first X makes seen 1 and is passed over, Y is not counted, and
            // the third line's time is returned. On timeout *at is left as it was.
            size_t seen = 0;
            for (size_t i = from; i < lines.size(); i++) {
                if (lines[i].text != text || ++seen < n) continue;
                if (at != nullptr) *at = lines[i].at;
                return true;
            }
            return false;
        },
        timeout);
}

size_t LogClock::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
}

std::vector<StampedLine> LogClock::since(size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (from >= lines_.size()) return {};
    return std::vector<StampedLine>(lines_.begin() + static_cast<long>(from), lines_.end());
}

AllocPage::AllocPage(const std::string &path) {
    // O_TRUNC drops an earlier run's counts; the ftruncate below then extends the file with zeros.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    if (ftruncate(fd, sizeof(kel_alloc_page)) < 0) {
        close(fd);
        throw std::system_error(errno, std::generic_category(), "ftruncate " + path);
    }
    void *m = mmap(nullptr, sizeof(kel_alloc_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    if (m == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap " + path);
    page_ = static_cast<kel_alloc_page *>(m);
    page_->magic = KEL_ALLOC_MAGIC;
}

AllocPage::~AllocPage() {
    munmap(page_, sizeof(kel_alloc_page));
}

void AllocPage::arm() {
    __atomic_store_n(&page_->armed, 1, __ATOMIC_RELEASE);
}

bool AllocPage::mapped() const {
    return __atomic_load_n(&page_->mapped, __ATOMIC_ACQUIRE) != 0;
}

// Returned by value, so callers can keep two moments and subtract them.
kel_alloc_page AllocPage::snapshot() const {
    kel_alloc_page copy;
    memcpy(&copy, page_, sizeof copy);
    return copy;
}

const char *state_name(State s) {
    return s == State::A ? "A" : s == State::B ? "B" : "C";
}

const char *state_text(State s) {
    switch (s) {
        case State::A:
            return "no PSU, six healthy trays, no modules";
        case State::B:
            return "both PSUs powered, trays full, no modules";
        case State::C:
            return "both PSUs powered, trays full, 32 modules set up";
    }
    return "";
}

// wait_nth compares whole texts, so the trailing newline is part of the match.
std::string setup_pass(int port) {
    return "Port " + std::to_string(port) +
           " transceiver is ready by DataNotReady bit and setup pass\n";
}

Rig::Rig(State s) : state_(s) {
    sb_ = std::make_unique<vboard::Sandbox>();
    // Connected before any daemon exists, so that no start-up line is missed. The callback holds
    // this, which ties it to the Rig's address.
    sb_->syslog().forward_to([this](const vboard::LogLine &l) { log_.take(l); });
    board_ = std::make_unique<vboard::Board>(*sb_);
    board_->brd_type(1).trays_all_good();
    if (s != State::A) board_->psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::normal());
    // Power classes cycle through 1 to 7: port 7 gets 7, port 8 gets 1 again, port 32 gets 4.
    if (s == State::C)
        for (int port = 1; port <= 32; port++)
            board_->qsfp(port, vboard::Qsfp::with_power_class(1 + (port - 1) % 7));
    // irq() and xcvr() rely on this order.
    daemons_ = {{"kel_irq_sysd", KEL_IRQ_SYSD_BIN, 0, {}},
                {"kel_xcvr_servd", KEL_XCVR_SERVD_BIN, 0, {}}};
}

Rig::~Rig() {
    // Daemons end while their board still exists. The sandbox is reset here, not left to member
    // destruction, because log_ is declared after sb_ and would be gone first while the callback
    // still refers to it.
    stop();
    pages_.clear();
    board_.reset();
    sb_.reset();
}

void Rig::stop() {
    for (Daemon &d : daemons_) {
        // Makes a second stop() harmless, as when the destructor follows an explicit call.
        if (d.pid <= 0 || !sb_->alive(d.pid)) continue;
        kel_test::stop_daemon(*sb_, d.pid);
        d.pid = 0;
    }
}

bool Rig::launch(Daemon &d, std::string *why) {
    d.alloc_page = std::string(kRunDir) + "/alloc-" + d.name;
    // The page must exist before the daemon is given its path. Pages are appended in daemon order,
    // which lets alloc(i) match daemons_[i].
    pages_.push_back(std::make_unique<AllocPage>(d.alloc_page));
    kel_test::Started s =
        kel_test::start_daemon(*sb_,
                               {"/usr/bin/env", "LD_PRELOAD=" KEL_BENCH_ALLOC_LIB,
                                std::string(KEL_ALLOC_ENV) + "=" + d.alloc_page, d.bin},
                               d.name);
    if (s.pid == 0) {
        *why = s.failure;
        return false;
    }
    pages_.back()->arm();
    // Recorded before the mapping check, so that stop() also ends a daemon whose launch is
    // reported as failed.
    d.pid = s.pid;
    if (!pages_.back()->mapped()) {
        *why = d.name + ": the allocation counter is not in place";
        return false;
    }
    return true;
}

bool Rig::steady(std::string *why) {
    std::vector<std::string> lines;
    for (int m = 1; m <= 6; m++)
        lines.push_back("The fan module " + std::to_string(m) + " was present\n");
    if (state_ != State::A)
        for (int p = 1; p <= 2; p++)
            lines.push_back("The psu " + std::to_string(p) + " was present, and work normal.");
    if (state_ == State::C)
        for (int port = 1; port <= 32; port++) lines.push_back(setup_pass(port));
    // Each search starts at index 0, so the lines may arrive in any order, even before this call.
    for (const std::string &text : lines) {
        if (log_.wait_nth(text, 0, 1, kSteadyWait, nullptr)) continue;
        *why = "no steady state: never logged \"" + text + "\"";
        return false;
    }
    bool fans = board_->wait_journal(
        [](const vboard::JournalEntry &e) {
            return e.kind == vboard::JournalEntry::Kind::kScript && e.bytes == "start";
        },
        kSteadyWait);
    if (!fans) {
        *why = "no steady state: the fan-control service was never started";
        return false;
    }
    // From here on the journal holds what the modules' set-up left behind:
    // their first slot comes 5 s after it at the earliest.
    if (state_ == State::C) board_->clear_journal();
    std::this_thread::sleep_for(kSettle);
    return true;
}

bool Rig::start(std::string *why) {
    // The directory may already exist; if it cannot be made, AllocPage throws when it opens its
    // file there.
    mkdir(kRunDir, 0755);
    board_->start();
    for (Daemon &d : daemons_)
        if (!launch(d, why)) return false;
    return steady(why);
}

}  // namespace bench
