/*
 * Measures sweeps by bracketing them between two publishes. sweeps_steady() waits on the board's
 * journal until all the ports have had a diagnostics read, then on the SweepClock for one publish.
 * measure_sweeps() is meant to follow directly, as it takes its baselines at that publish and the
 * differences at the next. Both share the clock and the journal, which is cleared before each
 * measured sweep.
 */
#include "sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "probe.h"

namespace bench {

namespace {

constexpr char kPublishDir[] = "/run/kel_xcvr_servd";
constexpr char kPublishName[] = "transceivers.json";
constexpr int kFirstBus = 10, kPorts = 32;
// Set-up plus the settle time before a port's first read (5 s) and the rest
// of the cycle that slot is in (10 s), with room.
constexpr std::chrono::milliseconds kFirstReads{25000};
// A sweep, with room.
constexpr std::chrono::milliseconds kSweepWait{12000};

}  // namespace

SweepClock::SweepClock() {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is on the directory, because a rename puts a new inode under the name and a watch
    // on the file would stay with the old one. Without a watch fd_ is -1 and next() returns false
    // at once.
    if (fd_ >= 0 && inotify_add_watch(fd_, kPublishDir, IN_MOVED_TO) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

SweepClock::~SweepClock() {
    if (fd_ >= 0) close(fd_);
}

bool SweepClock::next(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    // The descriptor is non-blocking, so the drain below ends once the queue is empty.
    alignas(inotify_event) char buf[4096];
    // What came before now is not the next one.
    while (read(fd_, buf, sizeof buf) > 0) {
    }
    auto until = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        // After a timeout or an interrupted poll the loop works out the time left afresh, and that
        // decides whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
            auto *e = reinterpret_cast<inotify_event *>(buf + off);
            if (e->len > 0 && strcmp(e->name, kPublishName) == 0) {
                last_ = Clock::now();
                return true;
            }
            // Records vary in length: len counts the name with its padding.
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

std::vector<I2cTransfer> i2c_journal(Rig &rig) {
    std::vector<I2cTransfer> out;
    for (const vboard::JournalEntry &e : rig.board().journal()) {
        bool read = e.kind == vboard::JournalEntry::Kind::kI2cRead;
        if (!read && e.kind != vboard::JournalEntry::Kind::kI2cWrite) continue;
        out.push_back({e.bus, !read, e.reg, e.len});
    }
    return out;
}

double thread_cpu_s(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    double ns = -1;
    if (!(in >> ns)) return -1;
    return ns * 1e-9;
}

bool sweeps_steady(Rig &rig, SweepClock &clock, std::map<int, I2cTally> *inv, std::string *why) {
    // A set, so a port read twice counts once. The wait ends with 32 distinct buses, 10 to 41;
    // with 30 of them *why says 2 modules are lacking.
    std::set<int> read;
    bool all = rig.board().wait_journal(
        [&](const vboard::JournalEntry &e) {
            if (e.kind == vboard::JournalEntry::Kind::kI2cRead && e.reg == kDiagFirstByte &&
                e.bus >= kFirstBus && e.bus < kFirstBus + kPorts)
                read.insert(e.bus);
            return read.size() == static_cast<size_t>(kPorts);
        },
        kFirstReads);
    if (!all) {
        *why = "no steady state: " + std::to_string(kPorts - read.size()) +
               " module(s) never had a diagnostics read";
        return false;
    }
    *inv = inventory_by_bus(i2c_journal(rig));
    if (!clock.next(kSweepWait)) {
        *why = "no steady state: the first sweep was never published";
        return false;
    }
    return true;
}

std::vector<Sweep> measure_sweeps(Rig &rig, SweepClock &clock, int n) {
    std::vector<Sweep> out;
    pid_t xcvr = rig.xcvr().pid, irq = rig.irq().pid;
    for (int i = 0; i < n; i++) {
        // Right after a publish the daemon pauses, so clearing here loses none of the coming
        // sweep's transfers.
        rig.board().clear_journal();
        Sweep s{};
        // On Linux the main thread's tid is the process's pid.
        double d0 = process_cpu_s(xcvr), m0 = thread_cpu_s(xcvr, xcvr);
        double i0 = process_cpu_s(irq), b0 = board_cpu_s();
        auto t0 = Clock::now();
        // One missed publish also drops the sweeps already measured: the caller gets all n or
        // none.
        if (!clock.next(kSweepWait)) return {};
        s.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
        s.daemon_cpu_s = process_cpu_s(xcvr) - d0;
        s.main_cpu_s = thread_cpu_s(xcvr, xcvr) - m0;
        s.irq_cpu_s = process_cpu_s(irq) - i0;
        s.board_cpu_s = board_cpu_s() - b0;
        s.i2c = tally(i2c_journal(rig));
        out.push_back(s);
    }
    return out;
}

}  // namespace bench
