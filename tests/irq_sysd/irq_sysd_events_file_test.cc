// The board events kel_irq_sysd counts and publishes in /run/kel_irq_sysd/events.json.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "irq_sysd_e2e_fixture.h"

using namespace irq_test;
using json = nlohmann::json;

namespace {

const std::string kDir = "/run/kel_irq_sysd";
const std::string kFile = kDir + "/events.json";
const char kWarnText[] = "Failed to publish /run/kel_irq_sysd/events.json (Is a directory)\n";
constexpr vboard::Millis kFansFound{12000};  // a tray is confirmed in its fourth poll cycle

const char *const kSources[] = {"VRHOT", "CPU_TEMP", "SYS_TEMP", "PS1",
                                "PS2",   "USB",      "PCIE",     "FAN"};
const char *const kPsuEvents[] = {"plugged", "pulled", "power_lost",
                                  "power_back", "fault", "fault_cleared"};
const char *const kTrayEvents[] = {"plugged", "pulled", "fault"};

int64_t now_ns() {
    timespec t = {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

json events() {
    std::ifstream in(kFile);
    return json::parse(in, nullptr, false);
}

// Every count of the file by "source VRHOT", "psu 1 pulled", "tray 3 fault".
using Counts = std::map<std::string, uint64_t>;

Counts counts_of(const json &j) {
    Counts c;
    for (const json &s : j.value("interrupts", json::array()))
        c["source " + s.value("source", "")] = s.value("count", 0u);
    for (const json &p : j.value("psus", json::array()))
        for (auto &[ev, v] : p["events"].items())
            c["psu " + std::to_string(p.value("psu", 0)) + " " + ev] = v.value("count", 0u);
    for (const json &t : j.value("fan_trays", json::array()))
        for (auto &[ev, v] : t["events"].items())
            c["tray " + std::to_string(t.value("tray", 0)) + " " + ev] = v.value("count", 0u);
    return c;
}

// Every count 0, then the given ones.
Counts expected(std::initializer_list<std::pair<const std::string, uint64_t>> set = {}) {
    Counts c;
    for (const char *s : kSources) c[std::string("source ") + s] = 0;
    for (int p = 1; p <= 2; p++)
        for (const char *e : kPsuEvents) c["psu " + std::to_string(p) + " " + e] = 0;
    for (int t = 1; t <= 6; t++)
        for (const char *e : kTrayEvents) c["tray " + std::to_string(t) + " " + e] = 0;
    for (const auto &[k, v] : set) c[k] = v;
    return c;
}

// The last time of one count in ns, from the file; -1 when it is null.
int64_t last_ns(const json &entry) {
    if (entry["last_seconds"].is_null()) return -1;
    return entry["last_seconds"].get<int64_t>() * 1000000000LL +
           entry["last_nanoseconds"].get<int64_t>();
}

const json &source_entry(const json &j, const std::string &name) {
    for (const json &s : j["interrupts"])
        if (s["source"] == name) return s;
    static const json none;
    return none;
}

mode_t mode_of(const std::string &path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class IrqSysdEventsFile : public IrqSysdE2e {
  protected:
    // Waits until the file's counts are exactly these.
    bool wait_counts(const Counts &want) {
        return vboard::wait_until([&] {
            json j = events();
            return !j.is_discarded() && counts_of(j) == want;
        });
    }
    // The file validates against its schema (python3-jsonschema, Draft 2020-12).
    bool valid() {
        pid_t pid = sb().spawn(
            {KEL_PYTHON3, "-c",
             "import json, sys, jsonschema\n"
             "schema = json.load(open(sys.argv[1]))\n"
             "jsonschema.Draft202012Validator.check_schema(schema)\n"
             "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2])))\n",
             KEL_EVENTS_SCHEMA, kFile});
        return sb().wait_exit(pid, vboard::Millis(20000)) == std::optional<int>(0);
    }
    // The start-up's own discovery: both PSUs taken into service, six trays confirmed.
    void wait_found() {
        ASSERT_TRUE(wait_count("The psu 1 was present, and work normal.", kDebug, 1));
        ASSERT_TRUE(wait_count("The psu 2 was present, and work normal.", kDebug, 1));
        for (int m = 1; m <= 6; m++)
            ASSERT_TRUE(log().wait_for("The fan module " + std::to_string(m) + " was present\n",
                                       kDebug, kFansFound))
                << log().dump();
    }
    // Raises the source (status attribute name); one dispatch finds it.
    void interrupt(const char *status, const std::string &name, bool enabled_at_start,
                   size_t arrivals) {
        board().source(status, true);
        if (!enabled_at_start) board().gpe_event(1);
        ASSERT_TRUE(wait_count(name + " interrupt arrivals\n", kDebug, arrivals)) << log().dump();
        board().source(status, false);
    }
};

}  // namespace

// Written before the start-up completes, every count 0, with the process and
// its start; the trays and PSUs found at start-up are no change.
TEST_F(IrqSysdEventsFile, StartsAtZeroWithThePidAndStartTime) {
    int64_t before = now_ns();
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    json j = events();
    ASSERT_FALSE(j.is_discarded()) << sb().read_file(kFile);
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["daemon"], "kel_irq_sysd");
    EXPECT_EQ(j["pid"], pid);
    int64_t start = j["start_seconds"].get<int64_t>() * 1000000000LL +
                    j["start_nanoseconds"].get<int64_t>();
    EXPECT_GE(start, before);
    EXPECT_LE(start, now_ns());
    EXPECT_EQ(counts_of(j), expected());
    EXPECT_EQ(last_ns(source_entry(j, "VRHOT")), -1);
    EXPECT_EQ(mode_of(kDir), 0755u);
    EXPECT_EQ(mode_of(kFile), 0644u);
    EXPECT_TRUE(valid()) << sb().read_file(kFile);

    wait_found();
    barrier();
    EXPECT_EQ(counts_of(events()), expected()) << sb().read_file(kFile);
}

// Each source in turn: its count 1 with the time of its arrival, the others
// as they were; the log lines as ever.
TEST_F(IrqSysdEventsFile, EachInterruptSourceCounted) {
    ASSERT_NE(launch_running(), 0);
    const struct {
        const char *status, *name;
        bool enabled;  // its control's start-up value is 1: the CPLD raises the GPE
    } cases[] = {
        {"vrhot_irq", "VRHOT", true},  {"cpu_thermtrip_irq", "CPU_TEMP", true},
        {"temp_alert_irq", "SYS_TEMP", true}, {"ps1_int", "PS1", false},
        {"ps2_int", "PS2", false},     {"usb_fault", "USB", true},
        {"pcie_int", "PCIE", false},   {"fan_alert_int", "FAN", false},
    };
    Counts want = expected();
    for (const auto &c : cases) {
        int64_t before = now_ns();
        interrupt(c.status, c.name, c.enabled, 1);
        int64_t after = now_ns();
        want["source " + std::string(c.name)] = 1;
        ASSERT_TRUE(wait_counts(want)) << c.name << "\n" << sb().read_file(kFile);
        int64_t last = last_ns(source_entry(events(), c.name));
        EXPECT_GE(last, before) << c.name;
        EXPECT_LE(last, after) << c.name;
        EXPECT_TRUE(log().wait_for(std::string(c.name) + " interrupt has handled\n", kDebug))
            << c.name;
    }
    EXPECT_TRUE(valid()) << sb().read_file(kFile);
}

// Twenty VRHOT arrivals back to back: twenty counted, none lost to the
// publisher's coalescing.
TEST_F(IrqSysdEventsFile, BurstCountedExactly) {
    ASSERT_NE(launch_running(), 0);
    board().source("vrhot_irq", true);  // enabled at start-up: the first event
    ASSERT_TRUE(wait_count("VRHOT interrupt arrivals\n", kDebug, 1)) << log().dump();
    for (int i = 0; i < 19; i++) board().gpe_event(1);  // masked now: each event finds it asserting
    ASSERT_TRUE(wait_count("VRHOT interrupt arrivals\n", kDebug, 20)) << log().dump();
    EXPECT_TRUE(wait_counts(expected({{"source VRHOT", 20}}))) << sb().read_file(kFile);
    EXPECT_TRUE(wait_count("VRHOT interrupt has handled\n", kDebug, 20));
}

// PS2 pulled and back, PS1's input lost and back, tray 3 pulled and back,
// PS1's fan fault and its recovery, a failed fan in tray 1: each step its own
// count, found once the step's log line is there.
TEST_F(IrqSysdEventsFile, PsuAndTrayChangesCounted) {
    ASSERT_NE(launch_running(), 0);
    wait_found();
    const std::function<void()> acts[] = {
        [&] { board().psu_remove(1); },
        [&] { board().psu(1, vboard::Psu::normal()); },
        [&] { board().psu_power(0, false); },
        [&] { board().psu_power(0, true); },
        [&] { board().tray_remove(2); },
        [&] { board().tray(2, vboard::Tray::good()); },
        [&] { board().psu_item(0, 8, 1); },
        [&] { board().psu_item(0, 8, 0); },
        [&] { board().rotor(0, 9600, 1); },
    };
    const struct {
        const char *line;
        int prio;
        size_t n;
        const char *count;
    } steps[] = {
        {"The psu 2 was non present\n", kDebug, 1, "psu 2 pulled"},
        {"The psu 2 was present, and work normal.", kDebug, 2, "psu 2 plugged"},
        {"The psu 1 was no power.", kDebug, 1, "psu 1 power_lost"},
        {"The psu 1 has power.", kDebug, 1, "psu 1 power_back"},
        {"The fan module 3 was non present\n", kDebug, 1, "tray 3 pulled"},
        {"The fan module 3 was present\n", kDebug, 2, "tray 3 plugged"},
        {"The psu 1 is fault.\n", kWarn, 1, "psu 1 fault"},
        {"The psu 1 fan fault is recovery.\n", kWarn, 1, "psu 1 fault_cleared"},
        {"The fan module 1 was fault\n", kWarn, 1, "tray 1 fault"},
    };
    Counts want = expected();
    for (size_t i = 0; i < std::size(steps); i++) {
        acts[i]();
        ASSERT_TRUE(kel_test::wait_count(log(), steps[i].line, steps[i].prio, steps[i].n,
                                         kFansFound))
            << steps[i].line << log().dump();
        want[steps[i].count] = 1;
        EXPECT_TRUE(wait_counts(want)) << steps[i].count << "\n" << sb().read_file(kFile);
    }
    EXPECT_TRUE(valid()) << sb().read_file(kFile);
}

// A file that cannot be replaced (a directory in its place) is one warning for
// the whole outage; the counting goes on, and the next write after the outage
// carries every count. A runtime directory removed is made again.
TEST_F(IrqSysdEventsFile, WriteFailureWarnsOncePerOutage) {
    pid_t pid = launch_running();
    ASSERT_NE(pid, 0);
    sb().remove(kFile);
    sb().make_dir(kFile);
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, kDir.c_str(), IN_DELETE), 0);
    // Each attempt leaves its temporary file and removes it when the rename fails.
    auto attempts_seen = [&](int n) {
        int seen = 0;
        vboard::wait_until([&] {
            alignas(inotify_event) char buf[4096];
            ssize_t got = read(in, buf, sizeof buf);
            for (ssize_t at = 0; got > 0 && at < got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->len > 0 && std::string(e->name).rfind(".events.json.", 0) == 0) seen++;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            if (seen < n) poll(nullptr, 0, 5);
            return seen >= n;
        });
        return seen;
    };

    interrupt("vrhot_irq", "VRHOT", true, 1);
    EXPECT_TRUE(wait_count(kWarnText, kWarn, 1)) << log().dump();
    EXPECT_EQ(attempts_seen(1), 1);
    interrupt("cpu_thermtrip_irq", "CPU_TEMP", true, 1);
    EXPECT_EQ(attempts_seen(1), 1);
    barrier();
    EXPECT_EQ(count(kWarnText, kWarn), 1u);
    close(in);

    sb().remove(kFile);
    interrupt("temp_alert_irq", "SYS_TEMP", true, 1);
    EXPECT_TRUE(wait_counts(expected({{"source VRHOT", 1}, {"source CPU_TEMP", 1},
                                      {"source SYS_TEMP", 1}})))
        << sb().read_file(kFile);

    sb().remove(kDir);
    interrupt("usb_fault", "USB", true, 1);
    EXPECT_TRUE(wait_counts(expected({{"source VRHOT", 1}, {"source CPU_TEMP", 1},
                                      {"source SYS_TEMP", 1}, {"source USB", 1}})));
    EXPECT_EQ(mode_of(kDir), 0755u);
    EXPECT_EQ(mode_of(kFile), 0644u);
    barrier();
    EXPECT_EQ(count(kWarnText, kWarn), 1u);
    EXPECT_TRUE(sb().alive(pid));
}
