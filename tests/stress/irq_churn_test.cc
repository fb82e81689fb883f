// kel_irq_sysd while PSUs and fan trays are pulled and returned at random
// moments; once the board is left alone the LEDs and the fan-control service
// follow what the board holds.
#include <algorithm>
#include <array>
#include <iostream>
#include <numeric>
#include <sstream>

#include "kel_board_paths.h"
#include "stress_fixture.h"

namespace stress {
namespace {

constexpr int kCycles = 60;
constexpr int kMaxWaitMs = 1500;
constexpr int kBoardType = 1;  // wants PSU type 1 and tray type 0
constexpr int kGoodTray = 0;
constexpr vboard::Millis kQuiet{2500};  // two poll periods and the time of a pass
// Type code = index, as the board type names the PSU it expects.
const char *const kModels[] = {"FSE047-180G", "FSE048-180G", "FSE050-180G", "FSE049-180G"};

const char *const kTrayLeds[] = {KEL_FAN_TRAY_LED(1), KEL_FAN_TRAY_LED(2), KEL_FAN_TRAY_LED(3),
                                 KEL_FAN_TRAY_LED(4), KEL_FAN_TRAY_LED(5), KEL_FAN_TRAY_LED(6)};

enum class Psu { kAbsent, kUnpowered, kPowered };

struct Tray {
    bool present = false;
    int type = kGoodTray;
};

std::string led(const char *path, const vboard::Board &b) {
    std::string v = b.attr(path);
    return v.substr(0, v.find('\n'));
}

class IrqChurn : public Stress {
  protected:
    void start_daemon() {
        board().brd_type(kBoardType).trays_all_good(kGoodTray);
        for (int i = 0; i < 2; i++) board().psu(i, vboard::Psu::normal(kModels[kBoardType]));
        psu_.fill(Psu::kPowered);
        for (Tray &t : tray_) t = {true, kGoodTray};
        board().start();
        ASSERT_TRUE(irq().start(kIrqListening)) << irq().failure();
        // Six good trays confirmed: the panel has turned normal once, and from
        // then on it changes with every change of the panel state.
        ASSERT_TRUE(
            vboard::wait_until([&] { return last_script() == "start"; }, vboard::Millis(15000)))
            << board().dump();
    }

    int random_model() { return chance(0.7) ? kBoardType : uniform(0, 3); }
    int random_tray_type() { return chance(0.8) ? kGoodTray : 1 - kGoodTray; }

    void set_psu(int i, Psu to) {
        if (to == Psu::kAbsent)
            board().psu_remove(i);
        else if (to == Psu::kUnpowered)
            board().psu(i, vboard::Psu::unpowered(kModels[random_model()]));
        else if (psu_[i] == Psu::kUnpowered && chance(0.5))
            board().psu_power(i, true);
        else
            board().psu(i, vboard::Psu::normal(kModels[random_model()]));
        psu_[i] = to;
    }

    void set_tray(int m, bool present) {
        if (present) {
            tray_[m] = {true, random_tray_type()};
            board().tray(m, vboard::Tray::good(tray_[m].type));
        } else {
            tray_[m].present = false;
            board().tray_remove(m);
        }
    }

    // A random set of the two PSUs and six trays changes state.
    void cycle() {
        std::array<int, 8> units;
        std::iota(units.begin(), units.end(), 0);
        std::shuffle(units.begin(), units.end(), rng());
        for (int k = 0, n = uniform(1, 8); k < n; k++) {
            int u = units[k];
            if (u >= 2) {
                set_tray(u - 2, !tray_[u - 2].present);
                continue;
            }
            Psu other[2];
            int o = 0;
            for (Psu s : {Psu::kAbsent, Psu::kUnpowered, Psu::kPowered})
                if (s != psu_[u]) other[o++] = s;
            set_psu(u, other[uniform(0, 1)]);
        }
    }

    std::string last_script() {
        std::string last;
        for (const vboard::JournalEntry &e : board().journal())
            if (e.kind == vboard::JournalEntry::Kind::kScript) last = e.bytes;
        return last;
    }

    size_t activity() { return log().lines().size() + board().journal().size(); }
    bool settled(const std::function<bool()> &ok) {
        return settle([&] { return activity(); }, ok, kQuiet, vboard::Millis(30000));
    }

    // What the board calls for, as "power_led=2 tray1=1 ... fan_led=1 script stop".
    std::string expected(int psu_led) const {
        std::ostringstream os;
        bool all_good = true;
        os << "power_led=" << psu_led;
        for (int m = 0; m < 6; m++) {
            const Tray &t = tray_[m];
            os << " tray" << m + 1 << "=" << (!t.present ? 0 : t.type == kGoodTray ? 1 : 2);
            all_good = all_good && t.present && t.type == kGoodTray;
        }
        os << " fan_led=" << (all_good ? 2 : 1) << " script " << (all_good ? "start" : "stop");
        return os.str();
    }
    std::string actual() {
        std::ostringstream os;
        os << "power_led=" << led(KEL_POWER_LED, board());
        for (int m = 0; m < 6; m++) os << " tray" << m + 1 << "=" << led(kTrayLeds[m], board());
        os << " fan_led=" << led(KEL_FAN_LED, board()) << " script " << last_script();
        return os.str();
    }

    void settle_to_known();
    void settle_to_final();
    // The last presence or power line of PSU n from the log index on.
    std::string last_psu_line(int n, long from);

    std::array<Psu, 2> psu_{};
    std::array<Tray, 6> tray_{};
    std::array<int, 2> type_{};  // the type each slot last had identified
};

// Every tray out and both PSUs present without power: whatever the daemon
// missed during the churn, it ends with no tray confirmed, both PSUs unpowered,
// and the next changes are all seen.
void IrqChurn::settle_to_known() {
    ASSERT_NO_FATAL_FAILURE(mark("trays out, PSUs unpowered"));
    for (int m = 0; m < 6; m++) set_tray(m, false);
    for (int i = 0; i < 2; i++) set_psu(i, Psu::kUnpowered);
    ASSERT_TRUE(settled([&] {
        for (const char *path : kTrayLeds)
            if (led(path, board()) != "0") return false;
        return led(KEL_FAN_LED, board()) == "1" && last_script() == "stop";
    })) << actual()
        << "\n"
        << board().dump();
}

// Both PSUs powered with known models and identified, then each left powered,
// unpowered or pulled; trays returned at random.
void IrqChurn::settle_to_final() {
    const std::string final_mark = "final board";
    ASSERT_NO_FATAL_FAILURE(mark(final_mark));
    const long from = kel_test::mark_index(log(), final_mark);
    for (int i = 0; i < 2; i++) {
        type_[i] = random_model();
        board().psu(i, vboard::Psu::normal(kModels[type_[i]]));
        psu_[i] = Psu::kPowered;
    }
    // Half the time six good trays, so that the panel turns normal again.
    const bool all_good = chance(0.5);
    for (int m = 0; m < 6; m++) {
        if (!all_good) {
            set_tray(m, chance(0.7));
            continue;
        }
        tray_[m] = {true, kGoodTray};
        board().tray(m, vboard::Tray::good(kGoodTray));
    }
    ASSERT_TRUE(log().wait_until(
        [&](const std::vector<vboard::LogLine> &) {
            return kel_test::count_from(log(), "The psu 1 has power.", kDebug, from) > 0 &&
                   kel_test::count_from(log(), "The psu 2 has power.", kDebug, from) > 0;
        },
        vboard::Millis(10000)));
    for (int i = 0; i < 2; i++) {
        Psu to = static_cast<Psu>(uniform(0, 2));
        if (to == Psu::kAbsent) board().psu_remove(i);
        if (to == Psu::kUnpowered) board().psu_power(i, false);
        psu_[i] = to;
    }
    // With the types fixed, every LED state but "no PSU powered" is the same.
    const int psu_led = type_[0] == kBoardType && type_[1] == kBoardType ? 2 : 1;
    ASSERT_TRUE(settled([&] { return actual() == expected(psu_led); }))
        << "expected " << expected(psu_led) << "\nactual   " << actual() << "\n"
        << board().dump();
    std::cout << "settled to " << actual() << "\n";
    const char *lines[] = {"was non present\n", "was no power.", "has power."};
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(last_psu_line(i + 1, from),
                  "The psu " + std::to_string(i + 1) + " " + lines[static_cast<int>(psu_[i])]);
}

std::string IrqChurn::last_psu_line(int n, long from) {
    const std::string prefix = "The psu " + std::to_string(n) + " ";
    std::string last;
    std::vector<vboard::LogLine> all = log().lines();
    for (size_t i = static_cast<size_t>(from); i < all.size(); i++) {
        const std::string &t = all[i].text;
        if (t.rfind(prefix, 0) != 0) continue;
        for (const char *what : {"was non present\n", "was no power.", "has power.",
                                 "was present, but no power.", "was present, and work normal."})
            if (t == prefix + what) last = t;
    }
    return last;
}

TEST_F(IrqChurn, PsusAndTraysPulledAndReturnedThenLedsAndFanControlFollowTheBoard) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    for (int c = 0; c < kCycles; c++) {
        cycle();
        ASSERT_TRUE(hold(irq(), random_wait(kMaxWaitMs))) << "daemon ended in cycle " << c;
    }
    ASSERT_NO_FATAL_FAILURE(settle_to_known());
    ASSERT_NO_FATAL_FAILURE(settle_to_final());
    EXPECT_EQ(log().count("Quit daemon kel_irq_sysd\n"), 0u);
    // A PSU pulled between a poll and its identification fails to answer.
    std::vector<std::string> allowed = {"[kel_psu_serv_cache_power_led_update]",
                                        "Failed to read " KEL_I2C_DEVICES "/5-005"};
    for (int n = 1; n <= 6; n++) {
        if (n <= 2) allowed.push_back("The psu " + std::to_string(n) + " type was wrong\n");
        allowed.push_back("The fan module " + std::to_string(n) + " type was wrong\n");
    }
    EXPECT_EQ(unexpected_warnings(allowed), std::vector<std::string>{});
    EXPECT_EQ(irq().terminate(), std::optional<int>(0));
}

}  // namespace
}  // namespace stress
