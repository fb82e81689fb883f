#include "events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "probe.h"

namespace bench {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kEventWait{3000};
// The transceiver poll's sleep: a module inserted waits for the next pass.
constexpr std::chrono::duration<double, std::milli> kPollPeriod{1000};
constexpr char kGpeDir[] = "/sys/firmware/acpi/interrupts/";
constexpr char kDevices[] = "/sys/bus/i2c/devices/";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Rests between samples, at a phase that wanders across the poll cycles.
void rest(int sample) {
    std::this_thread::sleep_for(milliseconds(150 + (sample * 73) % 200));
}

bool gpe_enabled(Rig &rig, int gpe) {
    char name[8];
    snprintf(name, sizeof name, "gpe%.2X", static_cast<unsigned>(gpe));
    return rig.board().attr(std::string(kGpeDir) + name).find(" enabled") != std::string::npos;
}

std::string group_attr(int port, const char *what) {
    static const char *const kGroups[] = {"1-0032/port_1_8_", "1-0032/port_9_16_",
                                          "1-0033/port_17_24_", "1-0033/port_25_32_"};
    return std::string(kDevices) + kGroups[(port - 1) / 8] + what;
}

bool port_bit(Rig &rig, int port, const char *what) {
    long v = strtol(rig.board().attr(group_attr(port, what)).c_str(), nullptr, 16);
    return (v >> ((port - 1) % 8) & 1) != 0;
}

void write_attr(const std::string &path, const char *text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, text, strlen(text));
    close(fd);
}

// What handling VRHOT needs until its log line, made by the bench on the same
// board right after the daemon has done it: the event line through acpid,
// the GPE write, the VRHOT status read, the control write, the message to the
// service thread, the "arrivals" line and the service thread's line until
// captured. (The other seven status reads run while the service thread logs.)
double system_replay(Rig &rig, AcpidClient &acpid, MsgQueue &q) {
    RealTime rt;
    double us = acpid.relay_us() + write_us("/sys/firmware/acpi/interrupts/gpe01", "enable\n");
    us += read_us("/sys/bus/i2c/devices/1-0031/vrhot_irq");
    us += write_us("/sys/bus/i2c/devices/1-0031/vrhot_irq_en", "0");
    return us + q.round_us() + syslog_us(rig, false) + syslog_us(rig, true);
}

// A floor is what the accesses cost at best: the least of a few replays.
double least_of(int n, const std::function<double()> &replay) {
    double best = replay();
    for (int i = 1; i < n; i++) best = std::min(best, replay());
    return best;
}

// A module interrupt: the line, the GPE write, the two status reads of the
// half, the mask write (its value unchanged), the post and the "arrivals"
// line, then the power setting and the latched flags over I2C and the final
// line until captured. As one round of a module that keeps interrupting, the
// unmask write follows and the final line is only sent.
double module_replay(Rig &rig, AcpidClient &acpid, MsgQueue &q, int port, bool round) {
    RealTime rt;
    std::string msk = group_attr(port, "irq_msk");
    std::string value = rig.board().attr(msk);
    const char *gpe =
        port <= 16 ? "/sys/firmware/acpi/interrupts/gpe47" : "/sys/firmware/acpi/interrupts/gpe02";
    int partner = port <= 8 || (port > 16 && port <= 24) ? port + 8 : port - 8;
    double us = acpid.relay_us() + write_us(gpe, "enable\n");
    us += read_us(group_attr(port, "irq_status").c_str());
    us += read_us(group_attr(partner, "irq_status").c_str());
    us += write_us(msk.c_str(), value.c_str()) + q.round_us() + syslog_us(rig, false);
    us += i2c_us(port, false, 93, 0) + i2c_us(port, false, 6, 0);
    if (round) return us + syslog_us(rig, false) + write_us(msk.c_str(), value.c_str());
    return us + syslog_us(rig, true);
}

}  // namespace

void system_interrupt(Rig &rig, int samples, Report &r) {
    const std::string text = "VRHOT interrupt has handled\n";
    const std::string ctrl = std::string(kDevices) + "1-0031/vrhot_irq_en";
    AcpidClient acpid(rig, 3);
    MsgQueue q;
    std::vector<double> ms, floor_ms;
    for (int i = 0; i < samples; i++) {
        if (!vboard::wait_until([&] { return gpe_enabled(rig, 0x01); }, kEventWait)) break;
        size_t from = rig.log().size();
        auto t0 = Clock::now();
        rig.board().source("vrhot_irq", true);
        Clock::time_point at;
        bool seen = rig.log().wait_nth(text, from, 1, kEventWait, &at);
        rig.board().source("vrhot_irq", false);
        if (!seen) break;
        ms.push_back(ms_between(t0, at));
        floor_ms.push_back(least_of(3, [&] { return system_replay(rig, acpid, q); }) / 1000);
        // The daemon silenced the source; the next sample needs it armed again.
        write_attr(ctrl, "1");
        rest(i);
    }
    if (ms.size() < static_cast<size_t>(samples)) r.fail("system interrupt: no \"" + text + "\"");
    r.add("C/events/system_interrupt_ms", "VRHOT asserted to \"VRHOT interrupt has handled\"", "ms",
          ms, median(floor_ms))
        .note = "floor: its accesses replayed (relay, 2 writes, 1 read, queue, syslog)";
}

double module_interrupt(Rig &rig, int samples, Report &r) {
    AcpidClient acpid(rig, 3);
    MsgQueue q;
    std::vector<double> ms, floor_ms, round_ms;
    for (int i = 0; i < samples; i++) {
        int port = i % 2 == 0 ? 5 : 21;
        int gpe = port <= 16 ? 0x47 : 0x02;
        bool ready = vboard::wait_until(
            [&] { return gpe_enabled(rig, gpe) && port_bit(rig, port, "irq_msk"); }, kEventWait);
        if (!ready) break;
        std::string text = "Transceiver interrupt has handled, port " + std::to_string(port) + "\n";
        size_t from = rig.log().size();
        auto t0 = Clock::now();
        rig.board().qsfp_interrupt(port);
        Clock::time_point at;
        if (!rig.log().wait_nth(text, from, 1, kEventWait, &at)) break;
        ms.push_back(ms_between(t0, at));
        // Once the daemon has let the port through again: the mask write
        // replayed must not mask it.
        vboard::wait_until([&] { return port_bit(rig, port, "irq_msk"); }, kEventWait);
        floor_ms.push_back(least_of(3, [&] { return module_replay(rig, acpid, q, port, false); }) /
                           1000);
        round_ms.push_back(least_of(3, [&] { return module_replay(rig, acpid, q, port, true); }) /
                           1000);
        rest(i);
    }
    if (ms.size() < static_cast<size_t>(samples)) r.fail("module interrupt: not handled");
    r.add("C/events/module_interrupt_ms",
          "module interrupt to \"Transceiver interrupt has handled\"", "ms", ms, median(floor_ms))
        .note =
        "floor: its accesses replayed (relay, 2 writes, 2 reads, queue, 2 I2C reads, syslog)";
    return median(floor_ms);
}

namespace {

struct Bringup {
    double from_irq_ms;
    double poll_ms;  // insertion to the first interrupt
    double pass_ms;  // the pass that held the cages in reset to the first interrupt
    int messages;
};

bool all_reset(Rig &rig) {
    for (int port = 1; port <= 32; port += 8)
        if (strtol(rig.board().attr(group_attr(port, "rst")).c_str(), nullptr, 16) != 0)
            return false;
    return true;
}

// phase: where in the transceiver poll's cycle the modules go in, from 0
// (right after the pass that held the emptied cages in reset, which all_reset
// sees within its 2 ms) to 1 (just before the next pass).
std::optional<Bringup> one_bringup(Rig &rig, double phase) {
    for (int port = 1; port <= 32; port++) rig.board().qsfp_remove(port);
    if (!vboard::wait_until([&] { return all_reset(rig); }, milliseconds(5000))) return {};
    auto pass = Clock::now();
    std::this_thread::sleep_for(phase * kPollPeriod);
    size_t from = rig.log().size();
    auto t0 = Clock::now();
    for (int port = 1; port <= 32; port++)
        rig.board().qsfp(port, vboard::Qsfp::with_power_class(1 + (port - 1) % 7));
    Clock::time_point last = t0;
    for (int port = 1; port <= 32; port++) {
        Clock::time_point at;
        if (!rig.log().wait_nth(setup_pass(port), from, 1, milliseconds(10000), &at)) return {};
        last = std::max(last, at);
    }
    Bringup b{0, 0, 0, 0};
    Clock::time_point first = last;
    for (const StampedLine &l : rig.log().since(from)) {
        if (l.text.rfind("Interrupt port ", 0) != 0) continue;
        if (b.messages++ == 0) first = l.at;
    }
    b.from_irq_ms = ms_between(first, last);
    b.poll_ms = ms_between(t0, first);
    b.pass_ms = ms_between(pass, first);
    return b;
}

// The set-up of 32 modules replayed on the set-up modules: per module its
// three reads (readiness, latched flags, power class) and fifteen writes (the
// page select, which stays 0, standing for each).
double setup_replay(Rig &rig) {
    RealTime rt;
    double us = 0;
    for (int port = 1; port <= 32; port++) {
        for (uint8_t reg : {2, 6, 129}) us += i2c_us(port, false, reg, 0);
        for (int w = 0; w < 15; w++) us += i2c_us(port, true, 127, 0);
    }
    return us + syslog_us(rig, true);
}

// n phases of the poll cycle, one at random in each n-th of it: their spread
// covers the cycle in any run, and the least and the most are each known to
// within a n-th of it.
std::vector<double> random_phases(int n) {
    std::mt19937 gen(std::random_device{}());
    std::uniform_real_distribution<double> within(0, 1);
    std::vector<double> phases;
    for (int i = 0; i < n; i++) phases.push_back((i + within(gen)) / n);
    return phases;
}

// Insertion to the first interrupt over the phases: a module waits for the
// poll's next pass, (1 - phase) of the cycle, then for the interrupt's path;
// from the pass before, it is one cycle and the path whatever the phase.
// Each phase is drawn from its own n-th of the cycle: that n-th is the noise
// of the least, the median and the most.
void insertion_figures(const std::vector<double> &ms, const std::vector<double> &from_pass,
                       Report &r) {
    if (ms.empty()) return;
    double stratum = kPollPeriod.count() / static_cast<double>(ms.size());
    auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
    char how[96];
    snprintf(how, sizeof how, "%zu random phases of the %.0f ms poll cycle, one per 1/%zu of it",
             ms.size(), kPollPeriod.count(), ms.size());
    r.add({"C/events/insert_irq_min_ms", "32 modules: insertion to first interrupt, least", "ms",
           *lo, -1, stratum, false, true, ""});
    Figure &mid = r.add("C/events/insert_irq_ms",
                        "32 modules: insertion to first interrupt, median", "ms", ms, -1);
    mid.noise = stratum;
    mid.note = how;
    auto [pass_lo, pass_hi] = std::minmax_element(from_pass.begin(), from_pass.end());
    char bound[96];
    snprintf(bound, sizeof bound,
             "bound, not floor: the poll period; from the pass before %.0f to %.0f ms", *pass_lo,
             *pass_hi);
    r.add({"C/events/insert_irq_max_ms", "32 modules: insertion to first interrupt, most", "ms",
           *hi, kPollPeriod.count(), stratum, false, true, bound});
}

}  // namespace

void bringup(Rig &rig, int reps, Report &r) {
    std::vector<double> from_irq, poll, from_pass, messages, floor_ms;
    for (double phase : random_phases(reps)) {
        std::optional<Bringup> b = one_bringup(rig, phase);
        if (!b) {
            r.fail("bring-up: 32 modules were not all set up");
            return;
        }
        from_irq.push_back(b->from_irq_ms);
        poll.push_back(b->poll_ms);
        from_pass.push_back(b->pass_ms);
        messages.push_back(b->messages);
        // One message per interrupt thread, each with its 500 ms wait.
        floor_ms.push_back(2 * 500 + least_of(3, [&] { return setup_replay(rig); }) / 1000);
    }
    r.add("C/events/bringup_ms", "32 modules: first interrupt to all set up", "ms", from_irq,
          median(floor_ms))
        .note = "floor: 2 messages x 500 ms + 576 module accesses replayed; messages: " +
                std::to_string(static_cast<int>(median(messages)));
    insertion_figures(poll, from_pass, r);
}

namespace {

struct Stuck {
    double masked_ms, cpu_pct, board_pct;
};

std::optional<Stuck> one_stuck(Rig &rig, int port) {
    std::string text = "Port " + std::to_string(port) +
                       " transceiver keeps interrupting, left masked until re-inserted\n";
    size_t from = rig.log().size();
    auto t0 = Clock::now();
    rig.board().qsfp_stuck(port, true);
    Clock::time_point at;
    if (!rig.log().wait_nth(text, from, 1, milliseconds(5000), &at)) return {};
    pid_t pid = rig.xcvr().pid;
    double c0 = process_cpu_s(pid), b0 = board_cpu_s();
    auto w0 = Clock::now();
    std::this_thread::sleep_for(milliseconds(1000));
    double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    Stuck s;
    s.masked_ms = ms_between(t0, at);
    s.cpu_pct = 100 * (process_cpu_s(pid) - c0) / wall;
    s.board_pct = 100 * (board_cpu_s() - b0) / wall;
    return s;
}

}  // namespace

void stuck_module(Rig &rig, double round_ms, double idle_pct, int ports, Report &r) {
    static const int kPorts[] = {9, 25, 13, 29, 3};
    std::vector<double> masked, cpu, board;
    for (int i = 0; i < ports && i < 5; i++) {
        std::optional<Stuck> s = one_stuck(rig, kPorts[i]);
        if (!s) {
            r.fail("stuck module: port " + std::to_string(kPorts[i]) + " was never left masked");
            return;
        }
        masked.push_back(s->masked_ms);
        cpu.push_back(s->cpu_pct);
        board.push_back(s->board_pct);
    }
    // More than 20 rounds in a second: the 21st leaves it masked.
    r.add("C/events/stuck_masked_ms", "stuck module: until left masked", "ms", masked,
          21 * round_ms)
        .note = "floor: 21 interrupt rounds";
    r.add("C/events/stuck_cpu_pct", "kel_xcvr_servd CPU, second after left masked", "%", cpu,
          idle_pct)
        .note = "floor: its idle CPU";
    r.add("C/events/stuck_board_cpu_pct", "board CPU, second after left masked", "%", board, -1);
}

}  // namespace bench
