// Both daemons on the virtual board under their unit's confinement, as setpriv
// reproduces it from the unit file: its capability bounding set and
// no-new-privileges, and, in the filtered cases, its system-call filter as
// kel_seccomp_exec loads it. They start, run every thread at SCHED_FIFO 90,
// handle their events and end on SIGTERM; the fan-control command and the
// service that kel_irq_sysd starts run under the same confinement.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <syslog.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "daemon_launcher.h"
#include "vboard/board.h"

namespace {

using vboard::Board;
using vboard::Millis;
using vboard::Qsfp;

constexpr int kDebug = LOG_USER | LOG_DEBUG;
constexpr int kWarn = LOG_USER | LOG_WARNING;
constexpr Millis kExitWait{10000};
constexpr Millis kFanStartWait{20000};
// Six good trays are confirmed over several poll cycles before the fans' control starts.
constexpr Millis kStepWait{20000};
constexpr const char *kSyscallList = "/run/kel-syscalls";

// Capability numbers, as linux/capability.h counts them.
constexpr const char *kCaps[] = {"chown",
                                 "dac_override",
                                 "dac_read_search",
                                 "fowner",
                                 "fsetid",
                                 "kill",
                                 "setgid",
                                 "setuid",
                                 "setpcap",
                                 "linux_immutable",
                                 "net_bind_service",
                                 "net_broadcast",
                                 "net_admin",
                                 "net_raw",
                                 "ipc_lock",
                                 "ipc_owner",
                                 "sys_module",
                                 "sys_rawio",
                                 "sys_chroot",
                                 "sys_ptrace",
                                 "sys_pacct",
                                 "sys_admin",
                                 "sys_boot",
                                 "sys_nice",
                                 "sys_resource",
                                 "sys_time",
                                 "sys_tty_config",
                                 "mknod",
                                 "lease",
                                 "audit_write",
                                 "audit_control",
                                 "setfcap",
                                 "mac_override",
                                 "mac_admin",
                                 "syslog",
                                 "wake_alarm",
                                 "block_suspend",
                                 "audit_read",
                                 "perfmon",
                                 "bpf",
                                 "checkpoint_restore"};

// The unit's confinement as a command prefix, and what /proc shows under it.
struct Confinement {
    std::vector<std::string> prefix;
    unsigned long long bounding = 0;  // CapBnd
    bool no_new_privs = false;
};

// The [Service] settings of a unit file: every value of each key, in order.
using Settings = std::map<std::string, std::vector<std::string>>;

Settings service_settings(const std::string &path) {
    std::ifstream in(path);
    Settings out;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        size_t eq = line.find('=');
        if (section == "[Service]" && eq != std::string::npos)
            out[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return out;
}

// A key given twice keeps its last value.
std::string last(const Settings &s, const std::string &key) {
    auto it = s.find(key);
    return it == s.end() || it->second.empty() ? "" : it->second.back();
}

// setpriv --bounding-set from CapabilityBoundingSet= (a list of CAP_ names).
Confinement confinement(const std::string &unit) {
    Settings s = service_settings(unit);
    Confinement c;
    std::string bounding = "-all";
    std::istringstream caps(last(s, "CapabilityBoundingSet"));
    std::string cap;
    while (caps >> cap) {
        EXPECT_EQ(cap.rfind("CAP_", 0), 0u) << "only a plain list is reproduced: " << cap;
        std::string name = cap.substr(4);
        for (char &ch : name) ch = static_cast<char>(tolower(ch));
        size_t n = 0;
        while (n < std::size(kCaps) && name != kCaps[n]) n++;
        EXPECT_LT(n, std::size(kCaps)) << cap;
        c.bounding |= 1ull << n;
        bounding += ",+" + name;
    }
    c.no_new_privs = last(s, "NoNewPrivileges") == "yes";
    c.prefix = {"/usr/bin/setpriv", "--bounding-set=" + bounding, "--inh-caps=-all"};
    if (c.no_new_privs) c.prefix.push_back("--no-new-privs");
    c.prefix.push_back("--");
    return c;
}

// The system-call groups as this systemd defines them: each group's calls and
// nested @groups, from `systemd-analyze syscall-filter`, which prints a group
// as its name at the start of a line, then its entries indented.
using Groups = std::map<std::string, std::vector<std::string>>;

Groups syscall_groups() {
    Groups out;
    FILE *in = popen(KEL_SYSTEMD_ANALYZE " syscall-filter 2>/dev/null", "re");
    if (in == nullptr) return out;
    std::string group;
    char buf[256];
    while (fgets(buf, sizeof(buf), in) != nullptr) {
        std::istringstream line(buf);
        std::string word;
        if (!(line >> word)) continue;
        const bool indented = buf[0] == ' ' || buf[0] == '\t';
        if (!indented) {
            group = word[0] == '@' ? word : "";  // a comment ends the groups
            if (!group.empty()) out[group];
        } else if (!group.empty() && word[0] != '#') {
            out[group].push_back(word);
        }
    }
    pclose(in);
    return out;
}

// Adds (or removes) a call, or every call of a group and its nested groups.
void apply(const Groups &groups, const std::string &item, bool add, std::set<std::string> *calls) {
    if (item[0] != '@') {
        if (add) {
            calls->insert(item);
        } else {
            calls->erase(item);
        }
        return;
    }
    auto it = groups.find(item);
    EXPECT_NE(it, groups.end()) << "no system-call group " << item;
    if (it == groups.end()) return;
    for (const std::string &entry : it->second) apply(groups, entry, add, calls);
}

// The calls the unit's SystemCallFilter= lines allow, in order: an allow-list
// that "~" lines take from. Failures (a deny-list, per-call errnos) are the
// test's.
std::set<std::string> unit_syscalls(const std::string &unit) {
    Settings s = service_settings(unit);
    std::set<std::string> calls;
    const Groups groups = syscall_groups();
    EXPECT_FALSE(groups.empty()) << KEL_SYSTEMD_ANALYZE " syscall-filter printed no group";
    EXPECT_EQ(last(s, "SystemCallErrorNumber"), "EPERM") << "kel_seccomp_exec refuses with EPERM";
    const std::vector<std::string> &lines = s["SystemCallFilter"];
    EXPECT_FALSE(lines.empty()) << unit << " has no SystemCallFilter=";
    for (size_t i = 0; i < lines.size(); i++) {
        const bool deny = !lines[i].empty() && lines[i][0] == '~';
        EXPECT_FALSE(i == 0 && deny) << "only an allow-list is reproduced";
        std::istringstream items(deny ? lines[i].substr(1) : lines[i]);
        std::string item;
        while (items >> item) {
            EXPECT_EQ(item.find(':'), std::string::npos) << "per-call errnos: " << item;
            apply(groups, item, !deny, &calls);
        }
    }
    return calls;
}

// "Key:\tvalue" lines of /proc/PID/status.
std::string status_field(const std::string &status, const std::string &key) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "";
}

// One step of a daemon's main path and what shows it has been handled.
struct Step {
    const char *what;
    void (*act)(Board &);  // nullptr: what the last action (or start-up) leads to
    const char *line;      // logged at `priority` once handled, or nullptr
    int priority;
    const char *script;  // or the fan-control command run with this argument since
};

struct Daemon {
    const char *name;
    const char *unit;  // template in the source tree
    const char *bin;
    std::vector<int> gpes;  // each enabled once its listener is connected
    std::vector<Step> steps;
};

void PrintTo(const Daemon &d, std::ostream *os) {
    *os << d.name;
}

// Start-up confirms the six good trays and starts the fans' control; PS2 is
// plugged in at start-up, PS1 later; a fan of tray 5 fails, which stops the
// fans' control again.
const Daemon kIrqSysd{
    .name = "kel_irq_sysd",
    .unit = KEL_UNIT_DIR "/kel-irq-sysd.service.in",
    .bin = KEL_IRQ_SYSD_BIN,
    .gpes = {0x01},
    .steps = {{"fans' control started", nullptr, nullptr, 0, "start"},
              {"VRHOT", [](Board &b) { b.source("vrhot_irq", true); },
               "VRHOT interrupt has handled\n", kDebug, nullptr},
              {"PS1 plugged in", [](Board &b) { b.psu(0, vboard::Psu::normal()); },
               "The psu 1 was present, and work normal.", kDebug, nullptr},
              {"fan fault", [](Board &b) { b.rotor(8, 9600, 1); }, "The fan module 5 was fault\n",
               kWarn, nullptr},
              {"fans' control stopped", nullptr, nullptr, 0, "stop"}}};
const Daemon kXcvrServd{
    .name = "kel_xcvr_servd",
    .unit = KEL_UNIT_DIR "/kel-xcvr-servd.service.in",
    .bin = KEL_XCVR_SERVD_BIN,
    .gpes = {0x47, 0x02},
    .steps = {{"module set-up", [](Board &b) { b.qsfp(5, Qsfp::with_power_class(3)); },
               "Port 5 transceiver is ready by DataNotReady bit and setup pass\n", kDebug,
               nullptr}}};

// Why the filtered cases cannot run here, or "".
std::string filter_unavailable() {
    if (std::string(KEL_SECCOMP_EXEC_BIN).empty()) return "built without libseccomp";
    if (std::string(KEL_SYSTEMD_ANALYZE).empty()) return "no systemd-analyze";
    return "";
}

// What runs a filtered daemon: under ASan without the leak check at its exit,
// which stops the threads with ptrace (@debug), refused by the filter as it
// should be; every other check of the runtime stays on. TSan's runtime needs
// nothing beyond the filter.
std::vector<std::string> filtered_prefix() {
#if defined(__SANITIZE_ADDRESS__)
    return {"/bin/sh", "-c", "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec \"$@\"", "sh"};
#else
    return {};
#endif
}

class Confined : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
        board_->brd_type(1).psu(0, vboard::Psu::absent()).psu(1, vboard::Psu::normal());
        board_->trays_all_good();
    }
    void TearDown() override {
        if (HasFailure() && sb_) ADD_FAILURE() << "syslog:\n" << sb_->syslog().dump();
        if (pid_ > 0 && sb_->alive(pid_)) kel_test::stop_daemon(*sb_, pid_);
        board_.reset();
        sb_.reset();
    }

    // Runs the next start() under the unit's system-call filter.
    void filter(const Daemon &d) {
        std::string why = filter_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        syscalls_ = unit_syscalls(d.unit);
    }

    // Starts the daemon confined on the started board; the starter's outcome.
    kel_test::Started launch(const Daemon &d, const std::string &fan_script = "") {
        board_->start();
        if (!fan_script.empty()) sb_->write_file("/etc/init.d/fan-ctrld", fan_script, 0755);
        conf_ = confinement(d.unit);
        std::vector<std::string> argv = syscalls_ ? filtered_prefix() : std::vector<std::string>{};
        argv.insert(argv.end(), conf_.prefix.begin(), conf_.prefix.end());
        if (syscalls_) {
            std::string list;
            for (const std::string &call : *syscalls_) list += call + "\n";
            sb_->write_file(kSyscallList, list);
            argv.insert(argv.end(), {KEL_SECCOMP_EXEC_BIN, kSyscallList});
        }
        argv.push_back(d.bin);
        return kel_test::start_daemon(*sb_, argv, d.name, kExitWait);
    }
    // Launches; true once the daemon's listeners have enabled their GPEs.
    bool start(const Daemon &d, const std::string &fan_script = "") {
        kel_test::Started s = launch(d, fan_script);
        EXPECT_EQ(s.failure, "");
        if (s.pid == 0) return false;
        pid_ = s.pid;
        bool up = sb_->wait_acpid_clients(static_cast<int>(d.gpes.size()));
        for (int gpe : d.gpes) {
            char path[64];
            snprintf(path, sizeof(path), "/sys/firmware/acpi/interrupts/gpe%02x", gpe);
            up = up && journal_holds(0, [&](const vboard::JournalEntry &e) {
                     return e.kind == vboard::JournalEntry::Kind::kWrite && e.path == path &&
                            e.bytes.rfind("enable", 0) == 0;
                 });
        }
        return up;
    }
    // An entry at or after index from matches, within kStepWait.
    bool journal_holds(size_t from, const std::function<bool(const vboard::JournalEntry &)> &p) {
        return vboard::wait_until(
            [&] {
                std::vector<vboard::JournalEntry> j = board_->journal();
                for (size_t i = from; i < j.size(); i++)
                    if (p(j[i])) return true;
                return false;
            },
            kStepWait);
    }
    // The confinement as /proc shows it for a process: a filtered one has one
    // seccomp filter more than this test.
    void expect_confined(pid_t pid) {
        std::string st = sb_->read_file("/proc/" + std::to_string(pid) + "/status");
        EXPECT_EQ(std::stoull(status_field(st, "CapBnd"), nullptr, 16), conf_.bounding);
        EXPECT_EQ(std::stoull(status_field(st, "CapEff"), nullptr, 16), conf_.bounding);
        EXPECT_EQ(status_field(st, "NoNewPrivs"), conf_.no_new_privs ? "1" : "0");
        std::string own = sb_->read_file("/proc/self/status");
        EXPECT_EQ(std::stoi(status_field(st, "Seccomp_filters")),
                  std::stoi(status_field(own, "Seccomp_filters")) + (syscalls_ ? 1 : 0));
    }
    // Nothing the daemon or the fan-control command logged says a call was refused.
    void expect_nothing_refused() {
        for (const vboard::LogLine &l : sb_->syslog().lines()) {
            EXPECT_EQ(l.text.find("Operation not permitted"), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("EPERM"), std::string::npos) << l.text;
        }
    }

    std::optional<vboard::Sandbox> sb_;
    std::optional<Board> board_;
    Confinement conf_;
    std::optional<std::set<std::string>> syscalls_;  // the filter, if any
    pid_t pid_ = 0;
};

// Every thread gets SCHED_FIFO 90 with no more than the unit grants.
void expect_real_time(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int tasks = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        struct sched_param param = {};
        int policy = sched_getscheduler(tid);
        if (policy < 0 || sched_getparam(tid, &param) != 0) continue;  // ended meanwhile
        EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO) << "task " << tid;
        EXPECT_EQ(param.sched_priority, 90) << "task " << tid;
        tasks++;
    }
    closedir(d);
    EXPECT_GT(tasks, 1);
}

// A daemon, and whether its unit's system-call filter applies.
using Case = std::tuple<Daemon, bool>;

std::string case_name(const ::testing::TestParamInfo<Case> &i) {
    const Daemon &d = std::get<0>(i.param);
    return std::string(d.name == kIrqSysd.name ? "IrqSysd" : "XcvrServd") +
           (std::get<1>(i.param) ? "Filtered" : "");
}

class OpsConfined : public Confined, public ::testing::WithParamInterface<Case> {};

TEST_P(OpsConfined, MainPathsRunAndEndOnSigterm) {
    const auto &[d, filtered] = GetParam();
    if (filtered) filter(d);
    if (IsSkipped()) return;
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_TRUE(start(d));
    expect_confined(pid_);
    expect_real_time(pid_);
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid_), own_nice - 1);

    size_t from = 0;  // the fan-control command's runs since the last action
    for (const Step &step : d.steps) {
        SCOPED_TRACE(step.what);
        if (step.act) {
            from = board_->journal().size();
            step.act(*board_);
        }
        if (step.line) {
            EXPECT_TRUE(sb_->syslog().wait_for(step.line, step.priority, kStepWait));
        }
        if (step.script) {
            EXPECT_TRUE(journal_holds(from, [&](const vboard::JournalEntry &e) {
                return e.kind == vboard::JournalEntry::Kind::kScript && e.bytes == step.script;
            }));
        }
    }

    EXPECT_EQ(kel_test::stop_daemon(*sb_, pid_, kExitWait), std::optional<int>(0));
    EXPECT_EQ(sb_->syslog().count("Terminate " + std::string(d.name) + "\n", kDebug), 1u);
    expect_nothing_refused();
}

INSTANTIATE_TEST_SUITE_P(, OpsConfined,
                         ::testing::Combine(::testing::Values(kIrqSysd, kXcvrServd),
                                            ::testing::Bool()),
                         case_name);

// A fan-control service as a platform's script starts it, in the background
// with a pid file, works under what it inherits from kel_irq_sysd: it writes
// /run and logs, with the unit's bounding set, no-new-privileges and, when
// filtered, its system-call filter.
class OpsConfinedFan : public Confined, public ::testing::WithParamInterface<bool> {};

TEST_P(OpsConfinedFan, ServiceStartedInPlaceRunsUnderTheUnitsConfinement) {
    if (GetParam()) filter(kIrqSysd);
    if (IsSkipped()) return;
    const std::string script =
        "#!/bin/sh\n"
        "[ \"$1\" = start ] || exit 0\n"
        "exec start-stop-daemon --start --background --make-pidfile --pidfile /run/fan-ctrld.pid "
        "--exec /bin/sh -- -c 'logger -t fan-ctrld \"fan control running\"; exec sleep 600'\n";
    ASSERT_TRUE(start(kIrqSysd, script));
    ASSERT_TRUE(
        sb_->syslog().wait_for("fan control running", LOG_USER | LOG_NOTICE, kFanStartWait));
    pid_t service = std::stoi(sb_->read_file("/run/fan-ctrld.pid"));
    EXPECT_TRUE(sb_->alive(service));
    expect_confined(service);
    expect_nothing_refused();
}

INSTANTIATE_TEST_SUITE_P(, OpsConfinedFan, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Filtered" : "Unfiltered");
                         });

// The filter bites: without sched_setscheduler, which glibc calls for a thread
// created with an explicit real-time policy, kel_irq_sysd's first thread cannot
// start and its start-up fails.
using OpsFilterBites = Confined;
TEST_F(OpsFilterBites, IrqSysdFailsItsStartUpWithoutSchedSetscheduler) {
    filter(kIrqSysd);
    if (IsSkipped()) return;
    ASSERT_EQ(syscalls_->erase("sched_setscheduler"), 1u);
    kel_test::Started s = launch(kIrqSysd);
    ASSERT_TRUE(s.starter_status.has_value());
    EXPECT_NE(*s.starter_status, 0);
    EXPECT_EQ(s.pid, 0);
    EXPECT_TRUE(
        sb_->syslog().wait_for("Failed to create pthread (Operation not permitted)\n", kWarn));
}

}  // namespace
