// Reads the panel's attributes. Each read opens, reads once and closes, like the
// daemons do, so the tool sees what they see and holds nothing open.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "kel_board_paths.h"
#include "kel_board_types.h"
#include "kel_status/panel.h"
#include "read_util.h"
#include "text_escape.h"

namespace kel_status {

const std::array<const char *, kPsuItems> kPsuItemNames = std::to_array(KEL_PSU_ITEM_NAMES);
const std::array<const char *, 4> kPsuModels = std::to_array(KEL_PSU_MODELS);

void fail_errno(Value &v, int err) {
    v.error = strerror(err);
    v.reason = err == ENOENT ? Reason::kMissing : Reason::kUnreadable;
    v.err = err;
}

Value read_text(const std::string &path, size_t max) {
    Value v;
    v.path = path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_errno(v, errno);
        return v;
    }
    std::string buf(max, '\0');
    ssize_t n = read(fd, buf.data(), max);
    int read_errno = errno;
    close(fd);
    if (n < 0) {
        fail_errno(v, read_errno);
        return v;
    }
    v.text.assign(buf, 0, static_cast<size_t>(n));
    while (!v.text.empty() && (v.text.back() == '\n' || v.text.back() == '\0')) v.text.pop_back();
    return v;
}

namespace {

Value read_number(const std::string &path, int base) {
    Value v = read_text(path);
    if (!v.ok()) return v;
    const char *start = v.text.c_str();
    char *end = nullptr;
    errno = 0;
    long n = strtol(start, &end, base);
    while (*end == ' ' || *end == '\t') end++;
    // The text is read whole; a NUL inside it is not the end of the number.
    if (end == start || end != start + v.text.size()) {
        v.error = "not a number: \"" + v.text + "\"";
        v.reason = Reason::kNotANumber;
        return v;
    }
    if (errno == ERANGE) {
        v.error = "out of range: \"" + v.text + "\"";
        v.reason = Reason::kOutOfRange;
        return v;
    }
    v.number = n;
    return v;
}

Value read_hex(const std::string &path) {
    return read_number(path, 16);
}

}  // namespace

Value read_dec(const std::string &path) {
    return read_number(path, 10);
}

namespace {

// The single driver instance inside an hwmon directory (hwmon0, hwmon3, ...),
// chosen as the daemons choose it: the last entry in sorted order.
Value find_instance(const std::string &dir) {
    Value v;
    v.path = dir;
    struct dirent **list = nullptr;
    int count = scandir(
        dir.c_str(), &list, [](const struct dirent *e) { return e->d_name[0] == '.' ? 0 : 1; },
        alphasort);
    if (count < 0) {
        fail_errno(v, errno);
        return v;
    }
    if (count == 0) {
        v.error = "no hwmon instance";
        v.reason = Reason::kNoInstance;
    } else {
        v.text = dir + "/" + list[count - 1]->d_name;
    }
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
    return v;
}

std::optional<bool> bit_set(const Value &word, int bit) {
    if (!word.ok()) return std::nullopt;
    return (word.get() & (1L << bit)) != 0;
}

void read_ports(Panel &p) {
    const std::array<std::pair<int, const char *>, 4> groups = {
        {{1, KEL_PORT_1_8}, {9, KEL_PORT_9_16}, {17, KEL_PORT_17_24}, {25, KEL_PORT_25_32}}};
    for (size_t g = 0; g < groups.size(); g++) {
        PortGroup &pg = p.ports[g];
        std::string prefix = groups[g].second;
        pg.first_port = groups[g].first;
        pg.present = read_hex(prefix + "present");
        pg.rst = read_hex(prefix + "rst");
        pg.modsel = read_hex(prefix + "modsel");
        pg.irq_msk = read_hex(prefix + "irq_msk");
        pg.irq_status = read_hex(prefix + "irq_status");
    }
}

void read_psu(const Value &status, int index, Psu &psu) {
    psu.number = index + 1;
    std::optional<bool> absent = bit_set(status, KEL_PSU_ABSENT_BIT[index]);
    std::optional<bool> no_power = bit_set(status, KEL_PSU_NO_POWER_BIT[index]);
    if (absent) psu.present = !*absent;
    if (no_power) psu.powered = !*no_power;
    if (!psu.present.value_or(false) || !psu.powered.value_or(false)) return;
    // The daemon instantiates the driver once the PSU has power; before that
    // there is no directory, which is a state and not a read failure.
    Value inst = find_instance(KEL_PSU_HWMON[index]);
    if (!inst.ok()) return;
    psu.hwmon = inst.text;
    psu.hwmon_read = true;
    psu.model = read_text(psu.hwmon + "/" KEL_PSU_MODEL_ATTR);
    for (int i = 0; i < kPsuItems; i++) psu.items[i] = read_dec(psu.hwmon + "/" + kPsuItemNames[i]);
    psu.readings = read_readings(psu.hwmon);
}

void read_tray(const Panel &p, int m, Tray &tray) {
    tray.number = m + 1;
    std::optional<bool> empty = bit_set(p.tray_present, m);
    if (empty) tray.present = !*empty;
    tray.type = read_hex(KEL_FAN_TYPES[m]);
    tray.led = read_dec(KEL_FAN_TRAY_LEDS[m]);
    const Value &ctrl = p.fan_ctrl[m / KEL_FAN_TRAYS_PER_CTRL];
    for (int f = 0; f < KEL_FANS_PER_TRAY; f++) {
        Fan &fan = tray.fans[f];
        std::string local =
            std::to_string((m % KEL_FAN_TRAYS_PER_CTRL) * KEL_FANS_PER_TRAY + f + 1);
        if (!ctrl.ok()) continue;
        fan.rpm = read_dec(ctrl.text + "/fan" + local + "_input");
        fan.duty = read_dec(ctrl.text + "/pwm" + local);
        fan.fault = read_dec(ctrl.text + "/fan" + local + "_fault");
    }
}

// A host without the board's CPLD driver (or without the board) has neither
// port CPLD; its other paths are not worth naming one by one.
bool board_there() {
    struct stat st;
    for (const char *dev : {KEL_CPLD2, KEL_CPLD3})
        if (stat(dev, &st) == 0 || errno != ENOENT) return true;
    return false;
}

}  // namespace

Panel read_panel() {
    Panel p;
    p.board = board_there();
    if (!p.board) return p;
    p.brd_type = read_hex(KEL_BRD_TYPE);
    p.psu_status = read_hex(KEL_PSU_EN_STATUS_FLD);
    p.power_led = read_dec(KEL_POWER_LED);
    p.fan_led = read_dec(KEL_FAN_LED);
    p.tray_present = read_hex(KEL_FAN_TRAY_PRESENT);
    read_ports(p);
    for (int i = 0; i < KEL_PSU_NUM; i++) read_psu(p.psu_status, i, p.psus[i]);
    p.fan_ctrl[0] = find_instance(KEL_FAN_CTRL1_HWMON);
    p.fan_ctrl[1] = find_instance(KEL_FAN_CTRL2_HWMON);
    for (int m = 0; m < KEL_FAN_TRAY_NUM; m++) read_tray(p, m, p.trays[m]);
    p.daemons = read_daemons();
    p.events = read_events(p.daemons[0].up.value_or(false));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    p.transceivers =
        read_transceivers(p.daemons[1], static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9);
    return p;
}

std::vector<const Value *> Panel::unreadable() const {
    std::vector<const Value *> out;
    auto add = [&out](const Value &v) {
        if (!v.path.empty() && !v.ok()) out.push_back(&v);
    };
    for (const Value *v : {&brd_type, &psu_status, &power_led, &fan_led, &tray_present}) add(*v);
    for (const PortGroup &g : ports)
        for (const Value *v : {&g.present, &g.rst, &g.modsel, &g.irq_msk, &g.irq_status}) add(*v);
    for (const Psu &psu : psus) {
        add(psu.model);
        for (const Value &v : psu.items) add(v);
        for (const Reading &r : psu.readings) {
            add(r.label);
            add(r.value);
        }
    }
    for (const Value &v : fan_ctrl) add(v);
    for (const Tray &t : trays) {
        add(t.type);
        add(t.led);
        for (const Fan &f : t.fans)
            for (const Value *v : {&f.rpm, &f.duty, &f.fault}) add(*v);
    }
    for (const Daemon &d : daemons) {
        if (d.pid_file.reason != Reason::kMissing) add(d.pid_file);
        add(d.locks);
    }
    add(events.file);
    add(transceivers.file);
    return out;
}

std::vector<std::string> unreadable_lines(const Panel &panel) {
    std::vector<std::string> out;
    for (const Value *v : panel.unreadable())
        out.push_back(printable(v->path, kPathTextMax) + ": unreadable (" +
                      printable(v->error, kPathTextMax) + ")");
    return out;
}

const char *reason_name(Reason r) {
    switch (r) {
        case Reason::kNone:
            return "";
        case Reason::kMissing:
            return "missing";
        case Reason::kUnreadable:
            return "unreadable";
        case Reason::kNotANumber:
            return "not_a_number";
        case Reason::kOutOfRange:
            return "out_of_range";
        case Reason::kNoInstance:
            return "no_instance";
        case Reason::kMalformed:
            return "malformed";
    }
    return "";
}

std::string errno_name(int err) {
    const char *name = strerrorname_np(err);
    return name ? name : std::to_string(err);
}

}  // namespace kel_status
