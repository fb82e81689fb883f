/*
 * Runs the daemon binary against a virtual board in a sandbox and gives tests the board's journal
 * to judge it by. SetUp builds sandbox, board and daemon in that order, as each needs the one
 * before. Both launch calls go through start, which brings up the board before the daemon and
 * differs only in the state it waits for. The write queries all filter the same journal, so they
 * see writes in recorded order.
 */
#include "irq_sysd_e2e_fixture.h"

using namespace irq_test;

namespace {

bool begins(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The event loop waits on acpid with GPE 0x01 enabled.
const kel_test::Listening kRunning{.acpid_clients = 1, .gpes = {0x01}};

}  // namespace

void IrqSysdE2e::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    sb_ = std::make_unique<vboard::Sandbox>();
    board_ = std::make_unique<vboard::Board>(*sb_);
    board_->brd_type(1)
        .psu(0, vboard::Psu::normal())
        .psu(1, vboard::Psu::normal())
        .trays_all_good();
    daemon_ = std::make_unique<kel_test::Daemon>(*board_, KEL_IRQ_SYSD_BIN);
}

void IrqSysdE2e::TearDown() {
    // The daemon goes first, while the board and sandbox it was built on still exist.
    daemon_.reset();
}

pid_t IrqSysdE2e::start(const kel_test::Listening &until) {
    board_->start();
    if (!fan_script_.empty()) sb_->write_file("/etc/init.d/fan-ctrld", fan_script_, 0755);
    if (daemon_->start(until)) return daemon_->pid();
    // A start-up that failed is for the test to judge, by starter_status().
    if (daemon_->starter_status() == std::optional<int>(0))
        ADD_FAILURE() << daemon_->failure() << "\n" << log().dump() << board_->dump();
    return 0;
}

pid_t IrqSysdE2e::launch() {
    return start({});
}

pid_t IrqSysdE2e::launch_running() {
    pid_t pid = start(kRunning);
    EXPECT_EQ(starter_status(), std::optional<int>(0)) << log().dump();
    return pid;
}

std::optional<int> IrqSysdE2e::wait_exit(pid_t pid) {
    if (pid != daemon_->pid()) return sb_->wait_exit(pid, kel_test::kEndWait);
    return daemon_->wait_exit();
}

void IrqSysdE2e::barrier() {
    ASSERT_TRUE(kel_test::mark(log(), "barrier " + std::to_string(++barriers_))) << log().dump();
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
        // Each poll rescans the journal from the start and matches seq as a subsequence by prefix:
        // for A "1", B "0", the writes A "1\n", C "5\n", B "0\n" move next through 1, 1, 2. An
        // empty seq succeeds at once.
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
