// kel_xcvr_servd reads each set-up module's inventory, thresholds and
// diagnostics between messages and publishes them in one file.
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <syslog.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "kel_board_paths.h"
#include "vboard/json.h"
#include "xcvr_daemon.h"

namespace {

using namespace std::chrono_literals;
using vboard::json::Value;
using xcvr_test::setup_transfers;
using xcvr_test::XcvrDaemon;

constexpr char kFile[] = "/run/kel_xcvr_servd/transceivers.json";
constexpr int kWarn = LOG_USER | LOG_WARNING;
// Set-up, the 5 s settling, a slot of the 10 s cycle, and slack.
constexpr vboard::Millis kFirstRead = 25s;
constexpr vboard::Millis kCycle = 15s;

std::string slurp(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const Value &at(const Value &v, const std::string &key) {
    static const Value null;
    const Value *m = v.find(key);
    return m ? *m : null;
}

// A transfer as "r3 [32]" (a block read of 32 bytes), "r22" or "w127=03".
std::string brief(const vboard::JournalEntry &e) {
    char buf[48];
    if (e.kind == vboard::JournalEntry::Kind::kI2cWrite)
        snprintf(buf, sizeof buf, "w%d=%02x", e.reg, e.value);
    else if (e.len > 0)
        snprintf(buf, sizeof buf, "r%d [%d]", e.reg, e.len);
    else
        snprintf(buf, sizeof buf, "r%d", e.reg);
    std::string s = buf;
    if (e.result != 0) s += " !" + std::to_string(-e.result);
    return s;
}

class XcvrDiag : public XcvrDaemon {
  protected:
    // The file as published now; a null value when it is not there.
    Value file() const {
        std::string text = slurp(kFile);
        return text.empty() ? Value{} : vboard::json::parse(text);
    }
    Value port(int p) const {
        Value f = file();
        const Value &ports = at(f, "ports");
        return ports.items.size() == 32 ? ports.items[p - 1] : Value{};
    }
    // Waits until the port's entry satisfies pred.
    bool wait_port(int p, const std::function<bool(const Value &)> &pred,
                   vboard::Millis timeout = kFirstRead) {
        return vboard::wait_until([&] { return pred(port(p)); }, timeout);
    }
    bool wait_monitors(int p, vboard::Millis timeout = kFirstRead) {
        return wait_port(p, [](const Value &v) { return at(v, "monitors").is(Value::Type::kObject); },
                         timeout);
    }
    // The time of the port's last diagnostics read, 0 before the first.
    double monitors_at(int p) const { return at(at(port(p), "monitors"), "read_at").number; }
    bool wait_next_read(int p) {
        double t = monitors_at(p);
        return wait_port(p, [&](const Value &v) {
            return at(at(v, "monitors"), "read_at").number > t;
        }, kCycle);
    }
    // The transfers of one bus, briefly.
    std::vector<std::string> bus(int b) const {
        std::vector<std::string> out;
        for (const auto &e : board().journal())
            if ((e.kind == vboard::JournalEntry::Kind::kI2cRead ||
                 e.kind == vboard::JournalEntry::Kind::kI2cWrite) &&
                e.bus == b)
                out.push_back(brief(e));
        return out;
    }
    // The file against its schema, with python3-jsonschema.
    void expect_valid() {
        std::string cmd = std::string("python3 -c 'import json,sys,jsonschema;"
                                      "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                                      ".validate(json.load(open(sys.argv[2])))' ") +
                          KEL_XCVR_SCHEMA + " " + kFile;
        EXPECT_EQ(system(cmd.c_str()), 0) << slurp(kFile);
    }
    vboard::Board &board() const { return *board_; }
};

vboard::Qsfp kind(vboard::QsfpKind k, int power_class = 3) {
    vboard::Qsfp q = vboard::Qsfp::with_power_class(power_class);
    q.kind = k;
    return q;
}

// The set-up keeps its 18 accesses; after it, once, the inventory and
// thresholds in 7 block reads and 2 page selects; then 2 block reads a cycle.
TEST_F(XcvrDiag, SetUpUnchangedThenInventoryThresholdsAndMonitorsPublished) {
    ASSERT_TRUE(start());
    board().clear_journal();
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    ASSERT_TRUE(wait_monitors(5)) << slurp(kFile);
    std::vector<std::string> setup;
    for (const std::string &s : journal({14}))
        if (s.rfind("i2c14 ", 0) == 0) setup.push_back(s);
    std::vector<std::string> expected = setup_transfers(14, 0x01);
    ASSERT_GE(setup.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(setup.begin(), setup.begin() + 18), expected);
    std::vector<std::string> reads = bus(14);
    reads.erase(reads.begin(), reads.begin() + 18);
    EXPECT_EQ(reads, (std::vector<std::string>{"r0 [3]", "r128 [32]", "r160 [32]", "r192 [32]",
                                               "w127=03", "r128 [32]", "r160 [32]", "r192 [8]",
                                               "w127=00", "r3 [32]", "r35 [23]"}));
    Value p = port(5);
    EXPECT_EQ(at(p, "state").string, "set_up");
    const Value &inv = at(p, "inventory");
    EXPECT_EQ(at(inv, "vendor").string, "KEL VIRTUAL");
    EXPECT_EQ(at(inv, "part_number").string, "VQSFP-PC3");
    EXPECT_EQ(at(inv, "serial").string, "VB05");
    EXPECT_EQ(at(inv, "identifier").number, 0x11);
    EXPECT_EQ(at(inv, "wavelength_nm").number, 850.0);
    EXPECT_TRUE(at(inv, "cc_base_ok").boolean && at(inv, "cc_ext_ok").boolean);
    // The board's module: 75 C high alarm, 35 C, 3.3 V, 0.8 mW in, 6.5 mA.
    EXPECT_EQ(at(at(at(p, "thresholds"), "temperature_celsius"), "high_alarm").number, 75.0);
    const Value &m = at(p, "monitors");
    EXPECT_EQ(at(m, "temperature_celsius").number, 35.0);
    EXPECT_NEAR(at(m, "supply_voltage_volts").number, 3.3, 1e-9);
    EXPECT_NEAR(at(m, "rx_power_watts").items.at(3).number, 0.8e-3, 1e-12);
    EXPECT_NEAR(at(m, "tx_bias_amperes").items.at(0).number, 6.5e-3, 1e-12);
    EXPECT_EQ(at(p, "read_errors").number, 0);
    EXPECT_EQ(at(port(6), "state").string, "empty");
    expect_valid();
    ASSERT_TRUE(wait_next_read(5));
    reads = bus(14);
    EXPECT_EQ(std::vector<std::string>(reads.end() - 2, reads.end()),
              (std::vector<std::string>{"r3 [32]", "r35 [23]"}));
}

// An adapter without block reads gets byte reads, with the same values; a
// copper cable and a module that monitors nothing get no page 03h and no monitors.
TEST_F(XcvrDiag, ByteReadsFlatMemoryAndUnmonitoredModules) {
    board().i2c_block(6, false);
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3)).qsfp(6, vboard::Qsfp::with_power_class(3));
    board().qsfp(7, kind(vboard::QsfpKind::kCopper)).qsfp(8, kind(vboard::QsfpKind::kUnmonitored));
    ASSERT_TRUE(wait_monitors(5) && wait_monitors(6)) << slurp(kFile);
    ASSERT_TRUE(wait_port(8, [](const Value &v) { return at(v, "inventory").is(Value::Type::kObject); }));
    ASSERT_TRUE(wait_port(7, [](const Value &v) { return at(v, "inventory").is(Value::Type::kObject); }));
    Value a = port(5), b = port(6);
    for (const char *k : {"thresholds", "monitors"})
        for (const char *q : {"temperature_celsius", "supply_voltage_volts", "rx_power_watts"}) {
            const Value &x = at(at(a, k), q), &y = at(at(b, k), q);
            EXPECT_EQ(x.number, y.number) << k << " " << q;
            EXPECT_EQ(x.items.size(), y.items.size()) << k << " " << q;
            for (size_t i = 0; i < x.items.size() && i < y.items.size(); i++) {
                EXPECT_EQ(x.items[i].number, y.items[i].number) << k << " " << q;
            }
            for (size_t i = 0; i < x.keys.size() && i < y.keys.size(); i++) {
                EXPECT_EQ(x.items[i].number, y.items[i].number) << k << " " << q << " " << x.keys[i];
            }
        }
    EXPECT_EQ(at(at(b, "inventory"), "part_number").string, "VQSFP-PC3");
    for (const std::string &s : bus(15)) EXPECT_EQ(s.find('['), std::string::npos) << s;
    for (int p : {7, 8}) {
        Value v = port(p);
        EXPECT_TRUE(at(v, "thresholds").is(Value::Type::kNull)) << p;
        EXPECT_TRUE(at(v, "monitors").is(Value::Type::kNull)) << p;
        EXPECT_FALSE(at(at(v, "inventory"), "monitors").boolean) << p;
    }
    EXPECT_TRUE(at(at(port(7), "inventory"), "flat_memory").boolean);
    EXPECT_FALSE(at(at(port(8), "inventory"), "flat_memory").boolean);
    // After its set-up, the cable gets the lower bytes and page 00h only.
    std::vector<std::string> cable = bus(16);
    cable.erase(cable.begin(), cable.begin() + 18);
    EXPECT_EQ(cable, (std::vector<std::string>{"r0 [3]", "r128 [32]", "r160 [32]", "r192 [32]"}));
    expect_valid();
}

// Hot: the high warning flag is raised and counted; cooled again, it is no
// longer raised but its count stays.
TEST_F(XcvrDiag, HotModuleRaisesItsFlagAndCountsIt) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_monitors(5));
    EXPECT_TRUE(at(port(5), "flags_raised").items.empty());
    board().qsfp_monitor(5, vboard::QsfpMonitor::kTemperature, 0, 72.0);
    board().qsfp_monitor(5, vboard::QsfpMonitor::kRxPower, 2, 0.0);
    ASSERT_TRUE(wait_next_read(5));
    Value p = port(5);
    std::vector<std::string> raised;
    for (const Value &f : at(p, "flags_raised").items) raised.push_back(f.string);
    // In bit order, byte by byte: 6 bit 5; 9 bits 0 and 2.
    EXPECT_EQ(raised, (std::vector<std::string>{"temperature_high_warning", "rx2_power_low_warning",
                                                "rx2_power_low_alarm"}));
    EXPECT_EQ(at(at(p, "monitors"), "temperature_celsius").number, 72.0);
    EXPECT_EQ(at(at(p, "monitors"), "rx_power_watts").items.at(1).number, 0.0);
    board().qsfp_monitor(5, vboard::QsfpMonitor::kTemperature, 0, 35.0);
    board().qsfp_monitor(5, vboard::QsfpMonitor::kRxPower, 2, 0.8);
    // The read after the change still finds the flags latched since the
    // previous one, while it was hot; the one after it does not.
    ASSERT_TRUE(wait_next_read(5));
    ASSERT_TRUE(wait_next_read(5));
    p = port(5);
    EXPECT_TRUE(at(p, "flags_raised").items.empty());
    EXPECT_GE(at(at(p, "flag_counts"), "temperature_high_warning").number, 1);
    expect_valid();
}

// A NACK: stale, counted, one warning once it outlasts a cycle, one line when
// it is over; the port is never reset for it.
TEST_F(XcvrDiag, NackMarksTheDataStaleAndIsRetried) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_monitors(5));
    board().clear_journal();
    board().qsfp_nack(5, 22);
    const std::string stale =
        "Port 5 transceiver diagnostics cannot be read (No such device or address), its data is "
        "stale\n";
    ASSERT_TRUE(log().wait_for(stale, kWarn, 2 * kCycle));
    // The line comes before the file that says so is written.
    ASSERT_TRUE(wait_port(5, [](const Value &v) {
        return at(v, "stale").boolean && at(v, "read_errors").number >= 2;
    }, kCycle));
    Value p = port(5);
    EXPECT_EQ(at(at(p, "last_error"), "what").string, "diagnostics");
    EXPECT_EQ(at(at(p, "last_error"), "byte").number, 3);
    expect_valid();
    board().qsfp_nack(5, std::nullopt);
    ASSERT_TRUE(log().wait_for("Port 5 transceiver can be read again\n", kWarn, kCycle));
    EXPECT_TRUE(wait_port(5, [](const Value &v) { return !at(v, "stale").boolean; }, kCycle));
    EXPECT_EQ(log().count(stale), 1u);
    EXPECT_TRUE(writes().empty()) << "no port line written for a read that failed";
}

// Pulled in the middle of a read: the entry is gone within a poll period of
// the removal, with nothing above debug logged.
TEST_F(XcvrDiag, ModulePulledMidReadIsGoneWithoutAWarning) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3)).qsfp(6, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_monitors(5));
    board().qsfp_pull_during_read(5, 40);
    ASSERT_TRUE(log().wait_for("Port 5 transceiver diagnostics read failed at byte 35 (No such "
                               "device or address)\n",
                               LOG_USER | LOG_DEBUG, kCycle));
    ASSERT_TRUE(wait_port(5, [](const Value &v) { return at(v, "state").string == "empty"; }, 2500ms));
    EXPECT_TRUE(at(port(5), "inventory").is(Value::Type::kNull));
    EXPECT_EQ(at(port(6), "state").string, "set_up");
    for (const auto &l : log().lines()) EXPECT_NE(l.priority, kWarn) << l.text;
    expect_valid();
}

// A bad check code: read once more, then published with the check failed; a
// byte that reads wrong only once passes on the second read.
TEST_F(XcvrDiag, CheckCodeMismatchIsReadAgain) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3)).qsfp(6, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5) && wait_setup(6));
    board().qsfp_byte_set(5, 0, 191, static_cast<uint8_t>(board().qsfp_byte(5, 0, 191) + 1));
    board().qsfp_glitch(6, 0, 200, 0x01, 1);
    ASSERT_TRUE(wait_monitors(5) && wait_monitors(6));
    Value a = port(5), b = port(6);
    EXPECT_FALSE(at(at(a, "inventory"), "cc_base_ok").boolean);
    EXPECT_TRUE(at(a, "stale").boolean);
    EXPECT_EQ(at(at(a, "last_error"), "byte").number, 191);
    EXPECT_TRUE(at(at(b, "inventory"), "cc_ext_ok").boolean);
    EXPECT_EQ(at(at(b, "inventory"), "serial").string, "VB06");
    EXPECT_FALSE(at(b, "stale").boolean);
    std::vector<std::string> r = bus(15);
    r.erase(r.begin(), r.begin() + 18);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 7),
              (std::vector<std::string>{"r0 [3]", "r128 [32]", "r160 [32]", "r192 [32]", "r128 [32]",
                                        "r160 [32]", "r192 [32]"}));
}

// A vendor name with a quote, a backslash and bytes that are not printable:
// escaped in the string's value, and the file stays valid JSON.
TEST_F(XcvrDiag, HostileStringsKeepTheFileValid) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_setup(5));
    // Before its first read, at least 5 s after the set-up.
    const uint8_t vendor[16] = {'A', '"', '\\', 0xff, 0x01, 'Z', ' ', ' ',
                                ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (int i = 0; i < 16; i++) board().qsfp_byte_set(5, 0, 148 + i, vendor[i]);
    ASSERT_TRUE(wait_port(5, [](const Value &v) { return at(v, "inventory").is(Value::Type::kObject); }));
    // The check code no longer matches: published all the same, marked failed.
    EXPECT_EQ(at(at(port(5), "inventory"), "vendor").string, "A\\x22\\\\\\xFF\\x01Z");
    expect_valid();
}

// A message that comes while the ports are being read goes before the next
// read: after it arrives, at most the read under way finishes first.
TEST_F(XcvrDiag, MessageDuringTheReadsGoesFirst) {
    ASSERT_TRUE(start());
    for (int p = 1; p <= 8; p++) board().qsfp(p, vboard::Qsfp::with_power_class(3));
    for (int p = 1; p <= 8; p++) ASSERT_TRUE(wait_monitors(p)) << p;
    for (int round = 0; round < 3; round++) {
        size_t from = board().journal().size();
        post(1u << 7);  // port 8, set up: its byte 93 and flags are read
        ASSERT_TRUE(vboard::wait_until([&] {
            auto j = board().journal();
            for (size_t i = from; i < j.size(); i++)
                if (j[i].bus == 17 && j[i].reg == 93) return true;
            return false;
        }));
        auto j = board().journal();
        std::set<int> before;
        for (size_t i = from; i < j.size() && !(j[i].bus == 17 && j[i].reg == 93); i++)
            if (j[i].len > 0) before.insert(j[i].bus);
        EXPECT_LE(before.size(), 1u) << "reads of several ports before the message";
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + 300 * round));
    }
}

}  // namespace

namespace {

// Waits until `count` files whose names start with prefix have been created
// in dir (each write's temporary file), or the timeout.
bool wait_creations(const char *dir, const std::string &prefix, int count, vboard::Millis timeout) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, dir, IN_CREATE) < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + off);
            if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0) seen++;
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(fd);
    return seen >= count;
}

// The file cannot be written: one warning for the outage however many writes
// fail, and the next write after it publishes again; a directory that went is
// made again without a warning.
TEST_F(XcvrDiag, PublishFailureIsLoggedOnceAndRetried) {
    ASSERT_TRUE(start());
    board().qsfp(5, vboard::Qsfp::with_power_class(3));
    ASSERT_TRUE(wait_monitors(5));
    ASSERT_EQ(unlink(kFile), 0);
    ASSERT_EQ(mkdir(kFile, 0755), 0);  // rename cannot replace a directory
    const std::string failed =
        "Failed to publish /run/kel_xcvr_servd/transceivers.json (Is a directory), transceiver "
        "data not published\n";
    ASSERT_TRUE(log().wait_for(failed, kWarn, kCycle));
    double last = monitors_at(5);
    // Two more writes fail in the cycles after.
    ASSERT_TRUE(wait_creations("/run/kel_xcvr_servd", ".transceivers.json.", 2, 3 * kCycle));
    EXPECT_EQ(log().count(failed), 1u);
    ASSERT_EQ(rmdir(kFile), 0);
    ASSERT_TRUE(wait_port(5, [last](const Value &v) {
        return at(at(v, "monitors"), "read_at").number > last;
    }, kCycle));
    // The whole directory gone: made again at the next write, no warning.
    ASSERT_EQ(unlink(kFile), 0);
    ASSERT_EQ(rmdir("/run/kel_xcvr_servd"), 0);
    ASSERT_TRUE(wait_port(5, [](const Value &v) { return at(v, "state").string == "set_up"; }, kCycle));
    EXPECT_EQ(log().count(failed), 1u);
    expect_valid();
}

}  // namespace
