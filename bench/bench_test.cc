// The bench's own logic: reading strace's output, windows of whole poll
// cycles and sweeps, the I2C bus's cost of the module reads, and the
// comparison with an earlier run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "i2c_cost.h"
#include "report.h"
#include "trace.h"

namespace bench {
namespace {

TEST(BenchTrace, OnlyCallEntriesCount) {
    struct Case {
        const char *line;
        const char *name;  // nullptr: no call of its own
    } cases[] = {
        {"101 1700000000.000100 openat(AT_FDCWD, \"/sys/x\", O_RDONLY|O_CLOEXEC) = 3", "openat"},
        {"101 1700000000.000200 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0},  "
         "<unfinished ...>",
         "clock_nanosleep"},
        {"102 1700000000.000300 <... clock_nanosleep resumed>0x7ffd) = 0", nullptr},
        {"101 1700000000.000400 --- SIGINT {si_signo=SIGINT} ---", nullptr},
        {"101 1700000000.000500 +++ exited with 0 +++", nullptr},
        {"101 1700000000.000600 restart_syscall(<... resuming interrupted read ...>) = 0", nullptr},
        {"garbage", nullptr},
    };
    for (const Case &c : cases) {
        std::vector<TraceCall> calls = parse_trace(std::string(c.line) + "\n");
        if (c.name == nullptr) {
            EXPECT_TRUE(calls.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.line;
        EXPECT_EQ(calls[0].tid, 101);
        EXPECT_EQ(calls[0].name, c.name);
    }
}

// A poll thread with a 1.01 s period (three reads and a sleep per cycle, the
// first cycle cut by the attach) and a thread that calls once in the middle.
std::vector<TraceCall> two_threads() {
    std::vector<TraceCall> calls;
    for (int k = 0; k < 10; k++) {
        double t = 100 + 1.01 * k;
        if (k > 0)
            for (const char *n : {"openat", "read", "close"}) calls.push_back({7, t, n});
        calls.push_back({7, t + 0.01, "clock_nanosleep"});
    }
    calls.push_back({8, 102.5, "futex"});
    return calls;
}

TEST(BenchTrace, WindowsHoldWholeCycles) {
    SyscallRates r = rates_of(two_threads(), 3, {poll_cycles(2)});
    ASSERT_EQ(r.error, "");
    const RoleCounts &poll = r.roles["poll"];
    ASSERT_EQ(poll.total.size(), 3u);
    EXPECT_EQ(poll.threads, 2);
    // Windows from sleep 1 to 3, 3 to 5, 5 to 7: the futex call is in the first.
    EXPECT_DOUBLE_EQ(poll.kinds.at("openat")[1], 1.0);
    EXPECT_DOUBLE_EQ(poll.kinds.at("clock_nanosleep")[2], 1.0);
    EXPECT_DOUBLE_EQ(poll.kinds.at("futex")[0], 0.5);
    EXPECT_DOUBLE_EQ(poll.total[1], 4.0);
    EXPECT_NEAR(r.total[1], 4.0 / 1.01, 1e-9);
    EXPECT_EQ(median(poll.total), 4.0);
}

// The poll thread of two_threads() and a sweep thread (tid 9) with a 10.02 s
// sweep: per sweep three module reads (ppoll, openat, ioctl, close) and the
// publish (openat, write, fchmod, close, rename), the rename last. The trace
// starts in the middle of a sweep: two module reads before the first rename.
std::vector<TraceCall> with_sweeps(int sweeps) {
    std::vector<TraceCall> calls = two_threads();
    auto read_at = [&](double t) {
        for (const char *n : {"ppoll", "openat", "ioctl", "close"}) calls.push_back({9, t, n});
    };
    read_at(100.1);
    read_at(100.2);
    for (int k = 0; k <= sweeps; k++) {
        double end = 100.5 + 10.02 * k;
        if (k > 0)
            for (double slot : {-9.0, -6.0, -3.0}) read_at(end + slot);
        for (const char *n : {"openat", "write", "fchmod", "close", "rename"})
            calls.push_back({9, end, n});
    }
    return calls;
}

TEST(BenchTrace, SweepsCountedOverWholeSweeps) {
    SyscallRates r = rates_of(with_sweeps(3), 3, {poll_cycles(2), sweep_cycles(1)});
    ASSERT_EQ(r.error, "");
    const RoleCounts &sweep = r.roles["sweep"];
    EXPECT_EQ(sweep.threads, 1);
    EXPECT_EQ(r.roles["poll"].threads, 2);
    // Each window (rename k, rename k+1]: 3 x 4 + 5 calls, none of the reads
    // before the first rename; the poll role keeps its 4 per cycle.
    for (size_t w = 0; w < 3; w++) {
        EXPECT_DOUBLE_EQ(sweep.total[w], 17.0) << w;
        EXPECT_DOUBLE_EQ(sweep.kinds.at("openat")[w], 4.0) << w;
        EXPECT_DOUBLE_EQ(sweep.kinds.at("ppoll")[w], 3.0) << w;
        EXPECT_DOUBLE_EQ(sweep.kinds.at("rename")[w], 1.0) << w;
        EXPECT_DOUBLE_EQ(r.roles["poll"].kinds.at("openat")[w], 1.0) << w;
        EXPECT_DOUBLE_EQ(r.roles["poll"].kinds.at("rename")[w], 0.0) << w;
    }
    // Per second: the poll thread's 4 per 1.01 s and the sweep's 17 per 10.02 s.
    EXPECT_NEAR(r.total[1], 4.0 / 1.01 + 17.0 / 10.02, 1e-9);
    EXPECT_NEAR(r.kinds["openat"][1], 1.0 / 1.01 + 4.0 / 10.02, 1e-9);
}

TEST(BenchTrace, TooFewCyclesOrNoCycleEndIsAnError) {
    struct Case {
        std::vector<TraceCall> calls;
        std::vector<CycleKind> kinds;
        const char *error;
    } cases[] = {
        {two_threads(), {poll_cycles(3)}, "too few poll cycles traced"},
        {{{8, 1.0, "futex"}}, {poll_cycles(2)}, "no poll thread slept while traced"},
        // Three renames make two windows of one sweep, not three.
        {with_sweeps(2), {poll_cycles(2), sweep_cycles(1)}, "too few sweep cycles traced"},
        {two_threads(), {poll_cycles(2), sweep_cycles(1)}, "no sweep ended while traced"},
    };
    for (const Case &c : cases) EXPECT_EQ(rates_of(c.calls, 3, c.kinds).error, c.error);
}

// Where no sweep is planned (kel_irq_sysd, or no module set up), a thread
// that publishes is one more thread of the poll role and its calls are
// counted there, where the plan has none of them.
TEST(BenchTrace, UnplannedPublishCountsWithThePollRole) {
    SyscallRates r = rates_of(with_sweeps(3), 3, {poll_cycles(2)});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.roles.count("sweep"), 0u);
    EXPECT_EQ(r.roles["poll"].threads, 3);
    // The poll windows run from 101.02 to 103.04, 103.04 to 105.06 and 105.06
    // to 107.08: the reads at 101.52, 104.52 and 107.52 fall in windows 0, 1
    // and none; the per-cycle count is half the calls.
    EXPECT_DOUBLE_EQ(r.roles["poll"].kinds.at("ppoll")[0], 0.5);
    EXPECT_DOUBLE_EQ(r.roles["poll"].kinds.at("ppoll")[1], 0.5);
    EXPECT_DOUBLE_EQ(r.roles["poll"].kinds.at("ppoll")[2], 0.0);
}

TEST(BenchTrace, TraceLastsForEveryKindsWindows) {
    // Poll: 3 x 2 cycles, the one passed over, one spare, a second: 9 s.
    EXPECT_DOUBLE_EQ(trace_seconds({poll_cycles(2)}, 3), 9.0);
    // Sweeps: 3 x 1 of 10 s and a spare one for the attach's phase, a second.
    EXPECT_DOUBLE_EQ(trace_seconds({poll_cycles(2), sweep_cycles(1)}, 3), 41.0);
}

// SMBus on the wire (SMBus 3.1 5.5.4 and 5.5.5; the I2C block read is the
// read word's form with n data bytes): start, address + W with its ack (9),
// command (9), repeated start, address + R (9), n data bytes each with its
// ack or nack (9n), stop.
TEST(BenchI2c, BitsPerTransfer) {
    struct Case {
        I2cTransfer t;
        int bits;
    } cases[] = {
        {{14, false, 3, 32}, 1 + 9 + 9 + 1 + 9 + 288 + 1},   // 318
        {{14, false, 35, 23}, 1 + 9 + 9 + 1 + 9 + 207 + 1},  // 237
        {{14, false, 93, 0}, 39},                            // read byte data
        {{14, true, 127, 0}, 1 + 9 + 9 + 9 + 1},             // write byte data: 29
    };
    for (const Case &c : cases) EXPECT_EQ(i2c_bits(c.t), c.bits) << c.t.reg;
    // A module's diagnostics read: 555 bits, 5.55 ms at 100 kHz.
    I2cTally t = tally({cases[0].t, cases[1].t});
    EXPECT_EQ(t.transfers, 2);
    EXPECT_EQ(t.bytes, 55);
    EXPECT_NEAR(t.bus_ms(), 5.55, 1e-9);
}

TEST(BenchI2c, InventoryUntilTheFirstDiagnosticsRead) {
    // Bus 14: an optical module's inventory and thresholds, then its first
    // diagnostics read; bus 15 a flat-memory cable's (no page 03h); bus 16 no
    // diagnostics read yet: left out.
    std::vector<I2cTransfer> j = {
        {14, false, 0, 3},    {14, false, 128, 32}, {15, false, 0, 3},    {14, false, 160, 32},
        {14, false, 192, 32}, {14, true, 127, 0},   {14, false, 128, 32}, {15, false, 128, 32},
        {14, false, 160, 32}, {14, false, 192, 8},  {14, true, 127, 0},   {14, false, 3, 32},
        {14, false, 35, 23},  {15, false, 160, 32}, {15, false, 192, 32}, {15, false, 3, 32},
        {16, false, 0, 3},    {14, false, 3, 32},
    };
    std::map<int, I2cTally> inv = inventory_by_bus(j);
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_EQ(inv[14].transfers, 9);
    EXPECT_EQ(inv[14].bytes, 3 + 96 + 72 + 2);
    // 57 + 3 x 318 + 29 + 2 x 318 + 102 + 29 bits.
    EXPECT_EQ(inv[14].bits, 1807);
    EXPECT_EQ(inv[15].transfers, 4);
    EXPECT_EQ(inv[15].bytes, 99);
}

std::string compared(const Report &now, const std::string &earlier_json,
                     const std::string &mode = "quick") {
    char path[] = "/tmp/kel-bench-test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, earlier_json.data(), earlier_json.size()),
              static_cast<ssize_t>(earlier_json.size()));
    close(fd);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    bool ok = compare(out, now, mode, path);
    fclose(out);
    std::string text = ok ? std::string(buf, len) : "unreadable";
    free(buf);
    unlink(path);
    return text;
}

std::string json_of(const Report &r, const std::string &mode) {
    char path[] = "/tmp/kel-bench-json.XXXXXX";
    close(mkstemp(path));
    EXPECT_TRUE(write_json(path, r, mode));
    FILE *f = fopen(path, "r");
    std::string json;
    for (int c; (c = fgetc(f)) != EOF;) json += static_cast<char>(c);
    fclose(f);
    unlink(path);
    return json;
}

TEST(BenchCompare, WorseOnlyBeyondTheNoise) {
    Report before;
    before.add("A/x/lat", "latency", "ms", {1.0, 1.1, 1.2}, 1.0);
    before.add("A/x/allocs", "allocations", "", {0, 0, 0}, 0);
    std::string json = json_of(before, "quick");

    struct Case {
        double latency, allocs;
        const char *verdict;
    } cases[] = {
        {1.25, 0, "0 figure(s) worse"},  // within the latency's noise of 0.2
        {1.5, 0, "1 figure(s) worse"},
        {1.1, 2, "1 figure(s) worse"},  // no noise at all: any allocation is worse
    };
    for (const Case &c : cases) {
        Report now;
        now.add("A/x/lat", "latency", "ms", {c.latency - 0.1, c.latency, c.latency + 0.1}, 1.0);
        now.add("A/x/allocs", "allocations", "", {c.allocs, c.allocs, c.allocs}, 0);
        EXPECT_NE(compared(now, json).find(c.verdict), std::string::npos) << c.latency;
    }
    EXPECT_EQ(compared(Report(), "{\"figures\": [1, 2"), "unreadable");
}

// Growth that repeated runs of an unchanged build show is no change; each
// figure alone, with no noise of its own in either run, so that only its
// kind decides.
TEST(BenchCompare, RunToRunSpreadByKind) {
    struct Case {
        const char *key, *unit;
        double floor, before, now;
        const char *mode;  // of both runs
        bool worse;
    } cases[] = {
        // Idle CPU, ratio 2 to 2.5: full runs vary by 54 %, x 1.5 x 2 = 1.62.
        {"B/kel_irq_sysd/cpu_pct", "%", 0.1, 0.2, 0.25, "full", false},
        {"B/kel_irq_sysd/cpu_pct", "%", 0.1, 0.2, 0.4, "full", true},
        // Quick runs' 2 s windows vary by 149 %: ratio 2 to 4 is within 4.47.
        {"B/kel_irq_sysd/cpu_pct", "%", 0.1, 0.2, 0.4, "quick", false},
        // Rss varies by 9.2 % (x 1.5 of 1750 kB = 242 kB).
        {"C/kel_xcvr_servd/rss_kb", "kB", -1, 1750, 1850, "full", false},
        {"C/kel_xcvr_servd/rss_kb", "kB", -1, 1750, 2250, "full", true},
        // Threads and idle allocations do not vary: one more is worse.
        {"A/kel_irq_sysd/threads", "", 11, 11, 12, "quick", true},
        {"C/kel_xcvr_servd/alloc_idle", "", 0, 0, 1, "quick", true},
        // Start-up allocations vary with the hwmon listings: 27 % in quick
        // runs, x 1.5 of 800 = 324.
        {"B/kel_irq_sysd/alloc_startup", "", -1, 800, 950, "quick", false},
        {"B/kel_irq_sysd/alloc_startup", "", -1, 800, 1400, "quick", true},
        // Idle system calls: 1 % of the ratio; another kind, a quarter call per second.
        {"C/kel_irq_sysd/syscalls", "/s", 104, 103.2, 104, "full", false},
        {"C/kel_irq_sysd/syscalls/other", "/s", 0, 0, 0.5, "full", true},
    };
    for (const Case &c : cases) {
        Report before, now;
        before.add(c.key, c.key, c.unit, {c.before}, c.floor);
        now.add(c.key, c.key, c.unit, {c.now}, c.floor);
        EXPECT_NE(compared(now, json_of(before, c.mode), c.mode)
                      .find(c.worse ? "1 figure(s) worse" : "0 figure(s) worse"),
                  std::string::npos)
            << c.key << " " << c.before << " to " << c.now << " (" << c.mode << ")";
    }
    // One run quick, the other full: the quick range.
    Report before, now;
    before.add("B/kel_irq_sysd/cpu_pct", "cpu", "%", {0.2}, 0.1);
    now.add("B/kel_irq_sysd/cpu_pct", "cpu", "%", {0.4}, 0.1);
    EXPECT_NE(compared(now, json_of(before, "quick"), "full").find("0 figure(s) worse"),
              std::string::npos);
}

// A file from the writer before this one: one figure a line, nulls for what
// has no number.
TEST(BenchCompare, ReadsEarlierWritersFiles) {
    const std::string earlier = R"({
  "tool": "kel-bench",
  "mode": "full",
  "host": "vm",
  "time": 1797635749,
  "figures": [
    {"key": "C/events/module_interrupt_ms", "label": "module interrupt", "unit": "ms", "measured": 1.59, "floor": 0.97, "ratio": 1.63918, "noise": 0.07, "gated": false, "pass": true, "note": "floor: its accesses replayed"},
    {"key": "C/kel_irq_sysd/rss_growth_run", "label": "growth", "unit": "kB", "measured": 0, "floor": 0, "ratio": null, "noise": null, "gated": false, "pass": true, "note": "Private_Dirty 0 kB"}
  ],
  "failures": []
}
)";
    Report now;
    now.add("C/events/module_interrupt_ms", "module interrupt", "ms", {3.2}, 0.97);
    now.add({"C/kel_irq_sysd/rss_growth_run", "growth", "kB", 32, 0, NAN, false, true, ""});
    std::string text = compared(now, earlier, "full");
    EXPECT_NE(text.find("1 figure(s) worse"), std::string::npos) << text;
    EXPECT_NE(text.find("C/kel_irq_sysd/rss_growth_run"), std::string::npos) << text;
}

// No number is written as null and a byte that is not UTF-8 does not stop
// the file; it reads back.
TEST(BenchCompare, WritesWhatHasNoNumberAsNull) {
    Report r;
    r.add({"A/x/threads", "threads", "", 5, -1, NAN, false, true, "libfoo\xff.so"});
    std::string json = json_of(r, "full");
    EXPECT_NE(json.find("\"noise\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ratio\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("libfoo\xef\xbf\xbd.so"), std::string::npos) << json;
    EXPECT_NE(compared(r, json, "full").find("0 figure(s) worse"), std::string::npos);
}

}  // namespace
}  // namespace bench
