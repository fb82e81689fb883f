#include "irq_sysd_e2e_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <syslog.h>

#include <chrono>

using namespace irq_test;

namespace {

constexpr vboard::Millis kExitWait{10000};

bool begins(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The detached daemon: a process of that name other than the launcher,
// alive or already ended and not yet reaped.
std::optional<pid_t> find_daemon(pid_t launcher) {
    std::optional<pid_t> found;
    vboard::wait_until([&] {
        DIR *d = opendir("/proc");
        if (d == nullptr) return false;
        while (struct dirent *e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 1 || pid == launcher) continue;
            auto st = proc_stat("/proc/" + std::to_string(pid) + "/stat");
            if (st && st->size() > 2 && (*st)[2] == "(kel_irq_sysd)") found = pid;
        }
        closedir(d);
        return found.has_value();
    });
    return found;
}

}  // namespace

void IrqSysdE2e::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    sb_ = std::make_unique<vboard::Sandbox>();
    board_ = std::make_unique<vboard::Board>(*sb_);
    board_->brd_type(1)
        .psu(0, vboard::Psu::normal())
        .psu(1, vboard::Psu::normal())
        .trays_all_good();
}

void IrqSysdE2e::TearDown() {
    if (daemon_ > 0 && sb_->alive(daemon_)) {
        kill(daemon_, SIGTERM);
        sb_->wait_exit(daemon_, kExitWait);
    }
}

pid_t IrqSysdE2e::launch() {
    board_->start();
    if (!fan_script_.empty()) sb_->write_file("/etc/init.d/fan-ctrld", fan_script_, 0755);
    pid_t launcher = sb_->spawn({KEL_IRQ_SYSD_BIN});
    // The started process waits for the detached daemon's start-up: 0 once it
    // is complete, else the status the daemon quit with.
    starter_status_ = sb_->wait_exit(launcher, kExitWait);
    if (starter_status_ != std::optional<int>(0)) return 0;
    std::optional<pid_t> pid = find_daemon(launcher);
    EXPECT_TRUE(pid) << "no detached kel_irq_sysd\n" << log().dump();
    daemon_ = pid.value_or(0);
    return daemon_;
}

pid_t IrqSysdE2e::launch_running() {
    pid_t pid = launch();
    EXPECT_EQ(starter_status_, std::optional<int>(0)) << log().dump();
    if (pid == 0) return 0;
    const std::string gpe = gpe01_path();
    bool up =
        sb_->wait_acpid_clients(1) && board_->wait_journal([&](const vboard::JournalEntry &e) {
            return e.kind == vboard::JournalEntry::Kind::kWrite && e.path == gpe &&
                   begins(e.bytes, "enable");
        });
    EXPECT_TRUE(up) << log().dump() << board_->dump();
    return up ? pid : 0;
}

std::optional<int> IrqSysdE2e::wait_exit(pid_t pid) {
    return sb_->wait_exit(pid, kExitWait);
}

void IrqSysdE2e::barrier() {
    std::string text = "barrier " + std::to_string(++barriers_) + "\n";
    syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
    ASSERT_TRUE(log().wait_for(text)) << log().dump();
}

bool IrqSysdE2e::wait_count(const std::string &text, int prio, size_t n) const {
    return log().wait_until([&](const std::vector<vboard::LogLine> &lines) {
        size_t k = 0;
        for (const auto &l : lines) k += l.text == text && l.priority == prio;
        return k == n;
    });
}

long IrqSysdE2e::index_of(const std::string &text, int prio) const {
    auto lines = log().lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].text == text && lines[i].priority == prio) return static_cast<long>(i);
    return -1;
}

std::vector<vboard::JournalEntry> IrqSysdE2e::writes() const {
    std::vector<vboard::JournalEntry> out;
    for (auto &e : board_->journal())
        if (e.kind == vboard::JournalEntry::Kind::kWrite) out.push_back(e);
    return out;
}

std::vector<Write> IrqSysdE2e::writes_to(const std::vector<std::string> &paths) const {
    std::vector<Write> out;
    for (auto &e : writes())
        for (auto &p : paths)
            if (e.path == p) out.push_back({e.path, e.bytes});
    return out;
}

bool IrqSysdE2e::wait_writes(const std::vector<Write> &seq) const {
    return vboard::wait_until([&] {
        size_t next = 0;
        for (auto &e : writes())
            if (next < seq.size() && e.path == seq[next].path && begins(e.bytes, seq[next].bytes))
                next++;
        return next == seq.size();
    });
}

std::vector<std::string> IrqSysdE2e::control_paths() {
    std::vector<std::string> paths;
    for (const Source &s : kSources) paths.push_back(s.ctrl_path);
    return paths;
}
