// The bench's own logic: reading strace's output, windows of whole poll
// cycles, and the comparison with an earlier run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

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
    SyscallRates r = rates_of(two_threads(), 3, 2);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.cycle_total.size(), 3u);
    // Windows from sleep 1 to 3, 3 to 5, 5 to 7: the futex call is in the first.
    EXPECT_DOUBLE_EQ(r.cycle_kinds["openat"][1], 1.0);
    EXPECT_DOUBLE_EQ(r.cycle_kinds["clock_nanosleep"][2], 1.0);
    EXPECT_DOUBLE_EQ(r.cycle_kinds["futex"][0], 0.5);
    EXPECT_DOUBLE_EQ(r.cycle_total[1], 4.0);
    EXPECT_NEAR(r.total[1], 4.0 / 1.01, 1e-9);
    EXPECT_EQ(median(r.cycle_total), 4.0);
}

TEST(BenchTrace, TooFewCyclesOrNoSleepIsAnError) {
    EXPECT_EQ(rates_of(two_threads(), 3, 3).error, "too few poll cycles traced");
    EXPECT_EQ(rates_of({{8, 1.0, "futex"}}, 3, 2).error, "no poll thread slept while traced");
}

std::string compared(const Report &now, const std::string &earlier_json) {
    char path[] = "/tmp/kel-bench-test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, earlier_json.data(), earlier_json.size()),
              static_cast<ssize_t>(earlier_json.size()));
    close(fd);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    bool ok = compare(out, now, path);
    fclose(out);
    std::string text = ok ? std::string(buf, len) : "unreadable";
    free(buf);
    unlink(path);
    return text;
}

TEST(BenchCompare, WorseOnlyBeyondTheNoise) {
    Report before;
    before.add("A/x/lat", "latency", "ms", {1.0, 1.1, 1.2}, 1.0);
    before.add("A/x/allocs", "allocations", "", {0, 0, 0}, 0);
    char path[] = "/tmp/kel-bench-json.XXXXXX";
    close(mkstemp(path));
    ASSERT_TRUE(write_json(path, before, "quick"));
    FILE *f = fopen(path, "r");
    std::string json;
    for (int c; (c = fgetc(f)) != EOF;) json += static_cast<char>(c);
    fclose(f);
    unlink(path);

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

}  // namespace
}  // namespace bench
