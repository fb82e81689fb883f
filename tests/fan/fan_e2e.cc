#include "fan_e2e.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>

#include "kel_board_paths.h"

namespace fan_test {
namespace {

bool begins(const std::string &s, const std::string &p) {
    return s.compare(0, p.size(), p) == 0;
}

// The last entry of a hwmon directory in byte order, as the daemon picks it.
std::string hwmon_instance(const std::string &dir) {
    std::string last;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && e->d_name > last) last = e->d_name;
        closedir(d);
    }
    return dir + "/" + last;
}

// "pwm3" -> {"pwm", 3}, "pwm3_enable" -> {"mode", 3}, "fan3_fault_mask" -> {"mask", 3}.
bool hwmon_event(const std::string &name, std::string *kind, int *local) {
    if (sscanf(name.c_str(), "pwm%d", local) == 1) {
        *kind = name.find("_enable") != std::string::npos ? "mode" : "pwm";
        return true;
    }
    if (sscanf(name.c_str(), "fan%d", local) == 1 &&
        name.find("_fault_mask") != std::string::npos) {
        *kind = "mask";
        return true;
    }
    return false;
}

}  // namespace

void FanE2e::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    sb_ = std::make_unique<vboard::Sandbox>();
    board_ = std::make_unique<vboard::Board>(*sb_);
    board_->brd_type(1)
        .psu(0, vboard::Psu::absent())
        .psu(1, vboard::Psu::absent())
        .trays_all_good(0);
    daemon_ = std::make_unique<kel_test::Daemon>(*board_, KEL_IRQ_SYSD_BIN);
}

void FanE2e::start_board() {
    board_->start();
    hwmon_[0] = hwmon_instance(KEL_FAN_CTRL1_HWMON);
    hwmon_[1] = hwmon_instance(KEL_FAN_CTRL2_HWMON);
    started_ = true;
}

std::string FanE2e::fan_path(int fan, const char *fmt) const {
    char name[32];
    snprintf(name, sizeof(name), fmt, (fan - 1) % 6 + 1);
    return hwmon_[(fan - 1) / 6] + "/" + name;
}

pid_t FanE2e::launch() {
    if (!started_) start_board();
    EXPECT_TRUE(daemon_->start()) << daemon_->failure() << "\n" << log().dump();
    return daemon_->pid();
}

pid_t FanE2e::launch_normal() {
    pid_t pid = launch();
    EXPECT_TRUE(wait_events(1, "script start")) << log().dump() << board_->dump();
    return pid;
}

Events FanE2e::events() const {
    Events out;
    const char *trays[] = {KEL_FAN_TRAY_LED(1), KEL_FAN_TRAY_LED(2), KEL_FAN_TRAY_LED(3),
                           KEL_FAN_TRAY_LED(4), KEL_FAN_TRAY_LED(5), KEL_FAN_TRAY_LED(6)};
    for (const auto &e : board_->journal()) {
        if (e.kind == vboard::JournalEntry::Kind::kScript) {
            out.push_back("script " + e.bytes);
            continue;
        }
        if (e.kind != vboard::JournalEntry::Kind::kWrite) continue;
        std::string what;
        if (e.path == KEL_FAN_LED) what = "panel";
        for (int m = 0; m < 6; m++)
            if (e.path == trays[m]) what = "tray" + std::to_string(m + 1);
        for (int c = 0; c < 2 && what.empty(); c++) {
            std::string kind;
            int local;
            if (begins(e.path, hwmon_[c] + "/") &&
                hwmon_event(e.path.substr(hwmon_[c].size() + 1), &kind, &local))
                what = kind + std::to_string(c * 6 + local);
        }
        if (what.empty()) continue;
        std::string ev = what + " " + e.bytes.substr(0, e.bytes.find('\0'));
        if (e.result != 0) ev += " !" + std::to_string(e.result);
        out.push_back(ev);
    }
    return out;
}

bool FanE2e::wait_events(size_t n, const std::string &event, vboard::Millis t) const {
    return vboard::wait_until(
        [&] {
            Events ev = events();
            return static_cast<size_t>(std::count(ev.begin(), ev.end(), event)) >= n;
        },
        t);
}

std::vector<std::string> FanE2e::fan_lines() const {
    std::vector<std::string> out;
    for (const auto &l : sb_->syslog().lines()) {
        const std::string &t = l.text;
        bool fan = begins(t, "The fan module") || begins(t, "Can't identify board_type") ||
                   begins(t, "FAN interrupt has") ||
                   (t.find("/sys_fan_alert_mq") != std::string::npos &&
                    !begins(t, "Create message queue")) ||
                   (begins(t, "Failed to") && (t.find("3-002") != std::string::npos ||
                                               t.find("brd_type") != std::string::npos ||
                                               t.find("1-0032/fan") != std::string::npos));
        if (fan) out.push_back(std::to_string(l.priority) + " " + t);
    }
    return out;
}

bool FanE2e::wait_line(const std::string &text, vboard::Millis t) const {
    return sb_->syslog().wait_for(text, -1, t);
}

Events FanE2e::reset_events() {
    return {"tray1 0", "tray2 0", "tray3 0", "tray4 0", "tray5 0", "tray6 0", "panel 0"};
}

Events FanE2e::init_events() {
    Events out;
    for (int fan = 1; fan <= 12; fan++) out.push_back("mask" + std::to_string(fan) + " 1");
    for (int m = 0; m < 6; m++) {
        std::string a = std::to_string(2 * m + 1), b = std::to_string(2 * m + 2);
        out.insert(out.end(),
                   {"mode" + a + " 1", "mode" + b + " 1", "pwm" + a + " 255", "pwm" + b + " 255"});
    }
    return out;
}

Events FanE2e::pwm_events(const std::vector<int> &mods, int value) {
    Events out;
    for (int m : mods)
        for (int fan : {2 * m + 1, 2 * m + 2})
            out.push_back("pwm" + std::to_string(fan) + " " + std::to_string(value));
    return out;
}

std::vector<int> FanE2e::modules(int first, int last) {
    std::vector<int> out;
    for (int m = first; m <= last; m++) out.push_back(m);
    return out;
}

Events FanE2e::concat(std::initializer_list<Events> parts) {
    Events out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace fan_test
