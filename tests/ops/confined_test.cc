// Both daemons on the virtual board under their unit's confinement, as setpriv
// reproduces it from the unit file: its capability bounding set and
// no-new-privileges. They start, run every thread at SCHED_FIFO 90, handle an
// event and end on SIGTERM; the fan-control service that kel_irq_sysd starts
// runs under the same confinement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <fstream>
#include <map>
#include <sstream>

#include "vboard/board.h"

namespace {

using vboard::Board;
using vboard::Millis;
using vboard::Qsfp;

constexpr int kDebug = LOG_USER | LOG_DEBUG;
constexpr Millis kExitWait{10000};
constexpr Millis kFanStartWait{20000};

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

// The [Service] settings of a unit file; a key given twice keeps its last value.
std::map<std::string, std::string> service_settings(const std::string &path) {
    std::ifstream in(path);
    std::map<std::string, std::string> out;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        size_t eq = line.find('=');
        if (section == "[Service]" && eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// setpriv --bounding-set from CapabilityBoundingSet= (a list of CAP_ names).
Confinement confinement(const std::string &unit) {
    auto s = service_settings(unit);
    Confinement c;
    std::string bounding = "-all";
    std::istringstream caps(s["CapabilityBoundingSet"]);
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
    c.no_new_privs = s["NoNewPrivileges"] == "yes";
    c.prefix = {"/usr/bin/setpriv", "--bounding-set=" + bounding, "--inh-caps=-all"};
    if (c.no_new_privs) c.prefix.push_back("--no-new-privs");
    c.prefix.push_back("--");
    return c;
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

struct Daemon {
    const char *name;
    const char *unit;  // template in the source tree
    const char *bin;
    std::vector<std::string> gpes;  // each enabled once its listener is connected
    void (*event)(Board &);
    const char *handled;  // logged at debug once the event is handled
};

void PrintTo(const Daemon &d, std::ostream *os) {
    *os << d.name;
}

const Daemon kIrqSysd{.name = "kel_irq_sysd",
                      .unit = KEL_UNIT_DIR "/kel-irq-sysd.service.in",
                      .bin = KEL_IRQ_SYSD_BIN,
                      .gpes = {"gpe01"},
                      .event = [](Board &b) { b.source("vrhot_irq", true); },
                      .handled = "VRHOT interrupt has handled\n"};
const Daemon kXcvrServd{
    .name = "kel_xcvr_servd",
    .unit = KEL_UNIT_DIR "/kel-xcvr-servd.service.in",
    .bin = KEL_XCVR_SERVD_BIN,
    .gpes = {"gpe47", "gpe02"},
    .event = [](Board &b) { b.qsfp(5, Qsfp::with_power_class(3)); },
    .handled = "Port 5 transceiver is ready by DataNotReady bit and setup pass\n"};

class Confined : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_.emplace();
        board_.emplace(*sb_);
        board_->brd_type(1).psu(0, vboard::Psu::normal()).psu(1, vboard::Psu::normal());
        board_->trays_all_good();
    }
    void TearDown() override {
        if (HasFailure() && sb_) ADD_FAILURE() << "syslog:\n" << sb_->syslog().dump();
        if (pid_ > 0 && sb_->alive(pid_)) kill(pid_, SIGTERM);
        board_.reset();
        sb_.reset();
    }

    // Starts the daemon confined; true once its listeners have enabled their GPEs.
    bool start(const Daemon &d, const std::string &fan_script = "") {
        board_->start();
        if (!fan_script.empty()) sb_->write_file("/etc/init.d/fan-ctrld", fan_script, 0755);
        conf_ = confinement(d.unit);
        std::vector<std::string> argv = conf_.prefix;
        argv.push_back(d.bin);
        // The started process returns once the detached daemon's start-up is complete.
        pid_t starter = sb_->spawn(argv);
        std::optional<int> status = sb_->wait_exit(starter, kExitWait);
        EXPECT_EQ(status, std::optional<int>(0));
        if (status != std::optional<int>(0)) return false;
        std::optional<pid_t> pid = sb_->find_process(d.name);
        if (!pid) return false;
        pid_ = *pid;
        bool up = sb_->wait_acpid_clients(static_cast<int>(d.gpes.size()));
        for (const std::string &gpe : d.gpes)
            up = up && board_->wait_journal([&](const vboard::JournalEntry &e) {
                return e.kind == vboard::JournalEntry::Kind::kWrite &&
                       e.path == "/sys/firmware/acpi/interrupts/" + gpe &&
                       e.bytes.rfind("enable", 0) == 0;
            });
        return up;
    }
    // The confinement as /proc shows it for a process.
    void expect_confined(pid_t pid) {
        std::string st = sb_->read_file("/proc/" + std::to_string(pid) + "/status");
        EXPECT_EQ(std::stoull(status_field(st, "CapBnd"), nullptr, 16), conf_.bounding);
        EXPECT_EQ(std::stoull(status_field(st, "CapEff"), nullptr, 16), conf_.bounding);
        EXPECT_EQ(status_field(st, "NoNewPrivs"), conf_.no_new_privs ? "1" : "0");
    }

    std::optional<vboard::Sandbox> sb_;
    std::optional<Board> board_;
    Confinement conf_;
    pid_t pid_ = 0;
};

class OpsConfined : public Confined, public ::testing::WithParamInterface<Daemon> {};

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

TEST_P(OpsConfined, StartsHandlesAnEventAndEndsOnSigterm) {
    const Daemon &d = GetParam();
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_TRUE(start(d));
    expect_confined(pid_);
    expect_real_time(pid_);
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid_), own_nice - 1);

    d.event(*board_);
    EXPECT_TRUE(sb_->syslog().wait_for(d.handled, kDebug));

    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(sb_->wait_exit(pid_, kExitWait), std::optional<int>(0));
    EXPECT_EQ(sb_->syslog().count("Terminate " + std::string(d.name) + "\n", kDebug), 1u);
}

INSTANTIATE_TEST_SUITE_P(, OpsConfined, ::testing::Values(kIrqSysd, kXcvrServd),
                         [](const ::testing::TestParamInfo<Daemon> &i) {
                             return i.param.name == kIrqSysd.name ? std::string("IrqSysd")
                                                                  : std::string("XcvrServd");
                         });

// A fan-control service as a platform's script starts it, in the background
// with a pid file, works under what it inherits from kel_irq_sysd: it writes
// /run and logs, with the unit's bounding set and no-new-privileges.
using OpsConfinedFan = Confined;
TEST_F(OpsConfinedFan, ServiceStartedInPlaceRunsUnderTheUnitsConfinement) {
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
}

}  // namespace
