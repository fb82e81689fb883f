#include "xcvr_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kel_xcvr_servd.h"

namespace xcvr_test {

std::string setup_pass(int port) {
    return "Port " + std::to_string(port) +
           " transceiver is ready by DataNotReady bit and setup pass\n";
}

void XcvrDaemon::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    sb_ = std::make_unique<vboard::Sandbox>();
    board_ = std::make_unique<vboard::Board>(*sb_);
}

void XcvrDaemon::TearDown() {
    if (pid_ > 0 && sb_->alive(pid_)) {
        kill(pid_, SIGTERM);
        sb_->wait_exit(pid_);
    }
    if (HasFailure() && sb_) ADD_FAILURE() << "syslog:\n" << log().dump();
}

namespace {

// The daemon, running or ended but not yet reaped: the session leader of that
// name (a sanitizer's helper task at exit carries the same name).
std::optional<pid_t> daemon_pid() {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::optional<pid_t> found;
    while (struct dirent *d = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(d->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        std::ifstream in("/proc/" + std::string(d->d_name) + "/stat");
        std::string line;
        if (!std::getline(in, line) || line.find("(kel_xcvr_servd)") == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        long ppid, pgrp, session = 0;
        rest >> state >> ppid >> pgrp >> session;
        if (session == pid) found = static_cast<pid_t>(pid);
    }
    closedir(dir);
    return found;
}

}  // namespace

bool XcvrDaemon::start(bool listening) {
    board_->start();
    pid_t parent = sb_->spawn({KEL_XCVR_SERVD_BIN});
    // The started process waits for the detached daemon's start-up: 0 once it
    // is complete, else the status the daemon quit with.
    starter_status_ = sb_->wait_exit(parent, vboard::Millis(10000));
    if (starter_status_ != std::optional<int>(0)) return false;
    std::optional<pid_t> pid;
    if (!vboard::wait_until([&] { return (pid = daemon_pid()).has_value(); })) return false;
    pid_ = *pid;
    if (!listening) return true;
    // Each interrupt thread enables its GPE once connected; acpid may have
    // accepted both before either has.
    auto enabled = [&](const std::string &gpe) {
        return board_->wait_journal([&](const vboard::JournalEntry &e) {
            return e.kind == vboard::JournalEntry::Kind::kWrite &&
                   e.path == "/sys/firmware/acpi/interrupts/" + gpe &&
                   e.bytes.rfind("enable", 0) == 0;
        });
    };
    return sb_->wait_acpid_clients(2) && enabled("gpe47") && enabled("gpe02");
}

std::optional<int> XcvrDaemon::exit_status(vboard::Millis timeout) {
    return sb_->wait_exit(pid_, timeout);
}

void XcvrDaemon::post(uint32_t bmap) {
    mqd_t q = mq_open("/xcvr_isr_mq", O_WRONLY | O_CLOEXEC);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    kel_xcvr_msg msg = {};
    msg.type = MSG_INTR;
    msg.bmap = bmap;
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char *>(&msg), sizeof(msg), 0), 0);
    mq_close(q);
}

bool XcvrDaemon::logged(const std::string &text, int priority) {
    return log().wait_for(text, priority);
}

bool XcvrDaemon::wait_setup(int port, size_t times) {
    std::string text = setup_pass(port);
    return log().wait_until([&](const std::vector<vboard::LogLine> &lines) {
        size_t n = 0;
        for (const auto &l : lines) n += l.text == text && l.priority == 15;
        return n >= times;
    });
}

bool XcvrDaemon::wait_entry(const std::string &what, int from, const std::set<int> &buses) {
    return vboard::wait_until([&] { return find_entry(journal(buses), what, from) >= 0; });
}

bool XcvrDaemon::wait_attr(const std::string &path, const std::string &text) {
    return vboard::wait_until([&] { return board_->attr(path) == text; });
}

bool XcvrDaemon::wait_after(const std::string &first, const std::string &then) {
    return vboard::wait_until([&] {
        std::vector<std::string> j = journal();
        int i = find_entry(j, first);
        return i >= 0 && find_entry(j, then, i + 1) >= 0;
    });
}

}  // namespace xcvr_test
