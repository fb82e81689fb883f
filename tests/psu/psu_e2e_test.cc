// kel_irq_sysd on the virtual board: PSU insertion, power, item faults and
// removal as the daemon reports them in syslog and on the power LED.
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_launcher.h"
#include "kel_board_paths.h"
#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace {

using vboard::Board;
using vboard::Psu;

constexpr int kWarn = LOG_USER | LOG_WARNING;
constexpr int kDebug = LOG_USER | LOG_DEBUG;
constexpr vboard::Millis kTwoPolls{2500};     // two poll periods and the time of a pass
constexpr const char *kGood = "FSE048-180G";  // type 1, the board's
constexpr const char *kLedWarn = "[kel_psu_serv_cache_power_led_update] Invaild vailed in cache\n";
constexpr const char *kBarrier = "PS2 interrupt has handled\n";

struct Line {
    int priority;
    std::string text;
    bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "<" << l.priority << "> \"" << l.text << "\"";
}

using Lines = std::vector<Line>;

// The PSU part of the daemon's log. A message that is dropped is sent again every
// cycle, so a repeated line counts once.
bool psu_line(const std::string &t) {
    for (const char *p : {"The psu ", "[kel_psu_serv", "LOG error", "PS1 interrupt has",
                          "PS2 interrupt has", "Failed to write " KEL_PSU_NEW_DEVICE})
        if (t.rfind(p, 0) == 0) return true;
    return false;
}

Lines psu_lines(const std::vector<vboard::LogLine> &all) {
    Lines out;
    for (const auto &l : all) {
        if (l.ident != "kel_irq_sysd" || !psu_line(l.text)) continue;
        Line line{l.priority, l.text};
        if (out.empty() || !(out.back() == line)) out.push_back(line);
    }
    return out;
}

struct Step {
    const char *what;
    std::function<void(Board &)> act;
    Lines logs;  // what the daemon logs for it, in order
};

struct Scenario {
    const char *name;
    std::function<void(Board &)> setup;  // the board as it powers up
    std::vector<Step> steps;
    std::vector<std::string> led;         // every power_led value written, in order
    std::vector<std::string> new_device;  // every new_device text written, in order
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

class PsuE2E : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_ = std::make_unique<vboard::Sandbox>();
        board_ = std::make_unique<Board>(*sb_);
        daemon_ = std::make_unique<kel_test::Daemon>(*board_, KEL_IRQ_SYSD_BIN);
    }
    void TearDown() override { daemon_.reset(); }

    // Once its interrupt thread listens on acpid.
    void start_daemon() { ASSERT_TRUE(daemon_->start({.acpid_clients = 1})) << daemon_->failure(); }

    // Waits until the PSU log holds at least `expected` lines, then compares.
    void expect_logs(const Lines &expected, vboard::Millis timeout = vboard::kDefaultWait) {
        sb_->syslog().wait_until(
            [&](const auto &all) { return psu_lines(all).size() >= expected.size(); }, timeout);
        EXPECT_EQ(psu_lines(sb_->syslog().lines()), expected) << sb_->syslog().dump();
    }

    // The service thread handles the dispatch's PS2 notification only after every
    // message posted before it.
    void barrier() {
        size_t before = sb_->syslog().count(kBarrier);
        board_->source("ps2_int", true).gpe_event(0x01);
        EXPECT_TRUE(sb_->syslog().wait_until([&](const auto &) {
            return sb_->syslog().count(kBarrier) > before;
        })) << sb_->syslog().dump();
        board_->source("ps2_int", false);
    }

    std::vector<std::string> written(const char *path) const {
        std::vector<std::string> out;
        for (const auto &e : board_->journal())
            if (e.kind == vboard::JournalEntry::Kind::kWrite && e.path == path)
                out.push_back(e.bytes.c_str());
        return out;
    }

    std::unique_ptr<vboard::Sandbox> sb_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<kel_test::Daemon> daemon_;
};

TEST_P(PsuE2E, Scenario) {
    const Scenario &s = GetParam();
    board_->brd_type(1).trays_all_good();
    s.setup(*board_);
    board_->start();
    start_daemon();
    Lines expected;
    for (const Step &step : s.steps) {
        SCOPED_TRACE(step.what);
        if (step.act) step.act(*board_);
        expected.insert(expected.end(), step.logs.begin(), step.logs.end());
        expect_logs(expected, kTwoPolls + vboard::Millis(1000));
    }
    barrier();
    expected.push_back({kDebug, kBarrier});
    expect_logs(expected);
    EXPECT_EQ(written(KEL_POWER_LED), s.led);
    EXPECT_EQ(written(KEL_PSU_NEW_DEVICE), s.new_device);
}

Psu pulled() {
    Psu p = Psu::absent();
    p.powered = false;
    p.answers = false;
    return p;
}

const Line kPresent1{kDebug, "The psu 1 was present, and work normal."};
const Line kPresent2{kDebug, "The psu 2 was present, and work normal."};

const Scenario kScenarios[] = {
    {"InsertedWithPower",
     [](Board &b) { b.psu(0, Psu::absent()).psu(1, Psu::absent()); },
     {{"insert PS1", [](Board &b) { b.psu(0, Psu::normal(kGood)); }, {kPresent1}}},
     {"2"},
     {"fse000 88"}},
    {"InsertedWithWrongType",
     [](Board &b) { b.psu(0, Psu::absent()).psu(1, Psu::absent()); },
     {{"insert PS2",
       [](Board &b) { b.psu(1, Psu::normal("FSE050-180G")); },
       {kPresent2, {kWarn, "The psu 2 type was wrong\n"}}}},
     {"1"},
     {"fse000 89"}},
    {"InsertedWithoutPowerThenPowered",
     [](Board &b) { b.psu(0, Psu::absent()).psu(1, Psu::absent()); },
     {{"insert unpowered",
       [](Board &b) { b.psu(0, Psu::unpowered(kGood)); },
       {{kDebug, "The psu 1 was present, but no power."}}},
      {"power on", [](Board &b) { b.psu_power(0, true); }, {{kDebug, "The psu 1 has power."}}}},
     {"2"},
     {"fse000 88"}},
    {"OnlyPoweredPsuLosesPower",
     [](Board &b) { b.psu(0, Psu::normal(kGood)).psu(1, Psu::absent()); },
     {{"start", nullptr, {kPresent1}},
      {"power off",
       [](Board &b) { b.psu_power(0, false); },
       {{kDebug, "The psu 1 was no power."}, {kWarn, kLedWarn}}}},
     {"2"},
     {"fse000 88"}},
    {"ItemFaultAndRecovery",
     [](Board &b) { b.psu(0, Psu::normal(kGood)).psu(1, Psu::absent()); },
     {{"start", nullptr, {kPresent1}},
      {"over temperature",
       [](Board &b) { b.psu_item(0, 4, 1); },
       {{kWarn, "The psu 1 is fault by over temperature.\n"}}},
      {"cleared",
       [](Board &b) { b.psu_item(0, 4, 0); },
       {{kWarn, "The psu 1 over temperature fault is recovery.\n"}}}},
     {"2", "1", "2"},
     {"fse000 88"}},
    // Its PMBus device gone, the pulled PSU's items fail: its removal is still seen.
    {"PulledPsuWhoseAttributesFail",
     [](Board &b) { b.psu(0, Psu::normal(kGood)).psu(1, Psu::normal(kGood)); },
     {{"start", nullptr, {kPresent1, kPresent2}},
      {"pull PS1", [](Board &b) { b.psu(0, pulled()); }, {{kDebug, "The psu 1 was non present\n"}}},
      {"PS2 still watched",
       [](Board &b) { b.psu_item(1, 9, 1); },
       {{kWarn, "The psu 2 is warning.\n"}}}},
     {"2", "1"},
     {"fse000 88", "fse000 89"}},
    {"BothAtStartup",
     [](Board &b) { b.psu(0, Psu::normal(kGood)).psu(1, Psu::normal(kGood)); },
     {{"start", nullptr, {kPresent1, kPresent2}}},
     {"2"},
     {"fse000 88", "fse000 89"}},
    {"ModelOutsideTheList",
     [](Board &b) { b.psu(0, Psu::normal("FSE099-180G")).psu(1, Psu::absent()); },
     {{"start", nullptr, {{kWarn, "[kel_psu_serv_type_get] can't find type data"}}}},
     {},
     {"fse000 88"}},
    // Power returns while an item is still recorded: the PSU comes back quietly,
    // then the stale item's recovery finds it normal already and puts the LED
    // back to good.
    {"PowerLossWithActiveItem",
     [](Board &b) { b.psu(0, Psu::normal(kGood)).psu(1, Psu::absent()); },
     {{"start", nullptr, {kPresent1}},
      {"over currents",
       [](Board &b) { b.psu_item(0, 2, 1); },
       {{kWarn, "The psu 1 is fault by over currents.\n"}}},
      {"power off",
       [](Board &b) { b.psu_power(0, false); },
       {{kDebug, "The psu 1 was no power."}, {kWarn, kLedWarn}}},
      {"item clears, power on",
       [](Board &b) { b.psu_item(0, 2, 0).psu_power(0, true); },
       {{kWarn, "The psu 1 over currents fault is recovery.\n"},
        {kWarn, "LOG error, unknown psu_cause in psu 1\n"}}}},
     // The LED shows the fault until the stale item recovers, then good again.
     {"2", "1", "2"},
     {"fse000 88"}},
};

INSTANTIATE_TEST_SUITE_P(, PsuE2E, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// The exact bytes of the plug-in and the dispatch's notification, which is no
// item fault of PS1.
TEST_F(PsuE2E, NewDeviceBufferAndNotification) {
    board_->brd_type(1).trays_all_good().psu(0, Psu::absent()).psu(1, Psu::normal(kGood)).start();
    start_daemon();
    expect_logs({kPresent2});
    board_->source("ps1_int", true).gpe_event(0x01);
    expect_logs({kPresent2, {kDebug, "PS1 interrupt has handled\n"}});
    board_->source("ps1_int", false);
    barrier();
    expect_logs({kPresent2, {kDebug, "PS1 interrupt has handled\n"}, {kDebug, kBarrier}});
    std::vector<std::string> raw;
    for (const auto &e : board_->journal())
        if (e.path == KEL_PSU_NEW_DEVICE) raw.push_back(e.bytes);
    std::string text = "fse000 89";
    EXPECT_EQ(raw, (std::vector<std::string>{text + std::string(64 - text.size(), '\0')}));
}

// The start-up plug-in of PS1 fails: PS2 is not plugged in, the service never
// starts and nothing is reported.
TEST_F(PsuE2E, StartupPluginFailsForPsu0) {
    board_->brd_type(1).trays_all_good().psu(0, Psu::normal(kGood)).psu(1, Psu::normal(kGood));
    board_->fault(KEL_PSU_NEW_DEVICE, vboard::Fault::write_error(EIO)).start();
    start_daemon();
    EXPECT_TRUE(sb_->syslog().wait_for(
        "Failed to write " KEL_PSU_NEW_DEVICE " (Input/output error)\n", kWarn));
    EXPECT_FALSE(sb_->syslog().wait_for(kPresent1.text, -1, kTwoPolls));
    EXPECT_EQ(psu_lines(sb_->syslog().lines()),
              (Lines{{kWarn, "Failed to write " KEL_PSU_NEW_DEVICE " (Input/output error)\n"}}));
    std::vector<std::string> texts;
    for (const auto &e : board_->journal())
        if (e.path == KEL_PSU_NEW_DEVICE) texts.push_back(e.bytes.c_str());
    EXPECT_EQ(texts, (std::vector<std::string>{"fse000 88"}));
    EXPECT_TRUE(written(KEL_POWER_LED).empty());
}

}  // namespace
