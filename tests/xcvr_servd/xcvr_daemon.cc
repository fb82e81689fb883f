#include "xcvr_daemon.h"

#include <fcntl.h>
#include <syslog.h>

#include "kel_xcvr_servd.h"
#include "log_lines.h"

namespace xcvr_test {

std::string setup_pass(int port) {
    return "Port " + std::to_string(port) +
           " transceiver is ready by DataNotReady bit and setup pass\n";
}

void XcvrDaemon::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    sb_ = std::make_unique<vboard::Sandbox>();
    board_ = std::make_unique<vboard::Board>(*sb_);
    daemon_ = std::make_unique<kel_test::Daemon>(*board_, KEL_XCVR_SERVD_BIN);
}

void XcvrDaemon::TearDown() {
    daemon_.reset();
    if (HasFailure() && sb_) ADD_FAILURE() << "syslog:\n" << log().dump();
}

bool XcvrDaemon::start(bool listening) {
    board_->start();
    // Each interrupt thread enables its GPE once connected; acpid may have
    // accepted both before either has.
    const kel_test::Listening until{.acpid_clients = 2, .gpes = {0x47, 0x02}};
    bool ok = daemon_->start(listening ? until : kel_test::Listening{});
    starter_status_ = daemon_->starter_status();
    pid_ = daemon_->pid() != 0 ? daemon_->pid() : -1;
    // A start-up that failed is for the test to judge, by starter_status_.
    if (!ok && starter_status_ == std::optional<int>(0)) ADD_FAILURE() << daemon_->failure();
    return ok;
}

std::optional<int> XcvrDaemon::exit_status(vboard::Millis timeout) {
    return daemon_->wait_exit(timeout);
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
    return kel_test::wait_at_least(log(), setup_pass(port), LOG_USER | LOG_DEBUG, times);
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
