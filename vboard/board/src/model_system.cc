// CPLD system attributes, PSUs and fan trays.
#include <cerrno>
#include <stdexcept>
#include <string>

#include "layout.h"
#include "model.h"
#include "text.h"

namespace vboard {

namespace {

void check_index(int value, int count, const char *what) {
    if (value < 0 || value >= count) throw std::out_of_range(std::string("bad ") + what);
}

}  // namespace

void Model::build_system() {
    using layout::join;
    for (size_t i = 0; i < layout::kSources.size(); ++i) {
        const auto &s = layout::kSources[i];
        SourceState *st = &sources_[i];
        add_text(join(s.device, s.status), [st] { return text::hex(st->asserted ? 0 : 1); });
        add_int(join(s.device, s.control), kReadWrite, 10, &st->control, INT32_MIN, INT32_MAX);
    }
    add_text(join(layout::kCpld2, "psu_en_status_fld"),
             [this] { return text::hex(psu_status_word()); });
    add_int(join(layout::kCpld2, "brd_type"), kRead, 16, &brd_type_, 0, 0);
    add_int(join(layout::kCpld2, "power_led"), kReadWrite, 10, &power_led_, 0, 255);
    add_int(join(layout::kCpld2, "fan_led"), kReadWrite, 10, &fan_led_, 0, 255);
    for (int m = 0; m < layout::kTrays; ++m) {
        std::string n = std::to_string(m + 1);
        add_int(join(layout::kCpld2, "fan_tray" + n + "_led"), kReadWrite, 10, &tray_led_[m], 0,
                255);
        add_text(join(layout::kCpld2, "fan_type" + n),
                 [this, m] { return text::hex(trays_[m].type); });
    }
    add_text(join(layout::kCpld2, "fan_tray1_6_present"),
             [this] { return text::hex(tray_present_bits()); });
    for (int i = 0; i < 3; ++i) {
        add(
            layout::gpe_file(layout::kGpes[i]), kReadWrite,
            [this, i](std::string &out) {
                char buf[40];
                snprintf(buf, sizeof buf, "%8u  %s\n", gpes_[i].count,
                         gpes_[i].enabled ? "enabled" : "disabled");
                out = buf;
                return 0;
            },
            [this, i](std::string_view b) { return store_gpe(i, b); });
    }
    add(layout::kNewDevice, kWrite, nullptr,
        [this](std::string_view b) { return store_new_device(b); });
    add(layout::kDeleteDevice, kWrite, nullptr,
        [this](std::string_view b) { return store_delete_device(b); });
    add(
        layout::kScriptCtl, kWrite, nullptr,
        [this](std::string_view b) {
            note_script(std::string(text::store_text(b)));
            return 0;
        },
        NodeKind::kCtl);
}

void Model::build_fans() {
    for (int c = 0; c < 2; ++c) {
        std::string dir = layout::fan_hwmon(c);
        add_text(dir + "/name", [] { return std::string("kel_fan\n"); });
        for (int k = 1; k <= layout::kFansPerController; ++k) {
            int fan = c * layout::kFansPerController + k - 1;
            std::string f = dir + "/fan" + std::to_string(k);
            std::string pwm = dir + "/pwm" + std::to_string(k);
            add_text(f + "_input", [this, fan] {
                const Tray &t = trays_[fan / 2];
                return text::dec(t.present ? t.rpm[fan % 2] : 0);
            });
            add_text(f + "_fault",
                     [this, fan] { return text::dec(trays_[fan / 2].fault[fan % 2]); });
            add_int(f + "_fault_mask", kReadWrite, 10, &fans_[fan].fault_mask, 0, 1);
            add_int(pwm, kReadWrite, 10, &fans_[fan].pwm, 0, 255);
            add_int(pwm + "_enable", kReadWrite, 10, &fans_[fan].pwm_enable, 0, 2);
        }
    }
}

bool Model::psu_answers(int index) const {
    const Psu &p = psus_[index].cfg;
    return p.present && p.powered && p.answers;
}

void Model::build_psu_instance(int index) {
    PsuState &st = psus_[index];
    st.hwmon = next_hwmon_++;
    std::string dev = layout::kPsuDevice[index];
    add_text(dev + "/name", [] { return std::string(layout::kPsuDriver) + "\n"; });
    std::string dir = dev + "/hwmon/hwmon" + std::to_string(st.hwmon);
    add_text(dir + "/name", [] { return std::string(layout::kPsuDriver) + "\n"; });
    add(
        dir + "/mfr_model", kRead,
        [this, index](std::string &out) {
            if (!psu_answers(index)) return -EIO;
            out = psus_[index].cfg.model + "\n";
            return 0;
        },
        nullptr);
    for (size_t item = 0; item < layout::kPsuItems.size(); ++item) {
        add(
            dir + "/" + layout::kPsuItems[item], kRead,
            [this, index, item](std::string &out) {
                if (!psu_answers(index)) return -EIO;
                out = text::dec(psus_[index].cfg.items[item]);
                return 0;
            },
            nullptr);
    }
    build_psu_readings(index, dir);
}

// The PMBus core's readings: present and answering on the standby supply, a
// PSU that lost its input reads 0 on the input side and for the load.
void Model::build_psu_readings(int index, const std::string &dir) {
    for (size_t r = 0; r < layout::kPsuReadingNum; ++r) {
        std::string name = layout::kPsuReadings[r];
        add(
            dir + "/" + name, kRead,
            [this, index, r](std::string &out) {
                const Psu &p = psus_[index].cfg;
                if (!p.present || !p.answers) return -EIO;
                bool zero = !p.powered && layout::kPsuReadingNeedsInput[r];
                out = std::to_string(zero ? 0 : p.readings[r]) + "\n";
                return 0;
            },
            nullptr);
        if (const char *label = layout::kPsuReadingLabels[r]) {
            std::string text = std::string(label) + "\n";
            add_text(dir + "/" + name.substr(0, name.find('_')) + "_label",
                     [text] { return text; });
        }
    }
}

// The kernel's new_device: "<driver> <address>", address in C notation.
int Model::store_new_device(std::string_view bytes) {
    std::string s(text::store_text(bytes));
    char name[20] = {};
    int addr = 0;
    char extra = 0;
    if (sscanf(s.c_str(), "%19s %i%c", name, &addr, &extra) != 2) return -EINVAL;
    if (std::string_view(name) != layout::kPsuDriver) return -EINVAL;
    for (int i = 0; i < layout::kPsus; ++i) {
        if (addr != layout::kPsuAddr[i]) continue;
        if (psus_[i].hwmon >= 0) return -EBUSY;
        build_psu_instance(i);
        return 0;
    }
    return -EINVAL;
}

int Model::store_delete_device(std::string_view bytes) {
    std::string s(text::store_text(bytes));
    int addr = 0;
    char extra = 0;
    if (sscanf(s.c_str(), "%i%c", &addr, &extra) != 1) return -EINVAL;
    for (int i = 0; i < layout::kPsus; ++i) {
        if (addr != layout::kPsuAddr[i] || psus_[i].hwmon < 0) continue;
        std::string dev = std::string(layout::kPsuDevice[i]) + "/";
        for (auto it = nodes_.lower_bound(dev);
             it != nodes_.end() && it->first.compare(0, dev.size(), dev) == 0;)
            it = nodes_.erase(it);
        psus_[i].hwmon = -1;
        return 0;
    }
    return -ENOENT;
}

int Model::psu_status_word() const {
    int word = 0;
    for (int i = 0; i < layout::kPsus; ++i) {
        const Psu &p = psus_[i].cfg;
        if (!p.present) word |= 1 << layout::kPsuAbsentBit[i];
        if (!p.present || !p.powered) word |= 1 << layout::kPsuNoPowerBit[i];
    }
    return word;
}

int Model::tray_present_bits() const {
    int bits = 0;
    for (int m = 0; m < layout::kTrays; ++m)
        if (!trays_[m].present) bits |= 1 << m;
    return bits;
}

void Model::brd_type(int type) {
    brd_type_ = type;
}

void Model::source(const std::string &name, bool asserted) {
    for (size_t i = 0; i < layout::kSources.size(); ++i) {
        if (name != layout::kSources[i].status) continue;
        sources_[i].asserted = asserted;
        settle();
        return;
    }
    throw std::invalid_argument("no source " + name);
}

void Model::psu(int index, const Psu &psu) {
    check_index(index, layout::kPsus, "PSU index");
    psus_[index].cfg = psu;
}

void Model::psu_power(int index, bool powered) {
    check_index(index, layout::kPsus, "PSU index");
    psus_[index].cfg.powered = powered;
}

void Model::psu_item(int index, int item, int value) {
    check_index(index, layout::kPsus, "PSU index");
    check_index(item, 10, "PSU item");
    psus_[index].cfg.items[item] = value;
}

void Model::psu_remove(int index) {
    check_index(index, layout::kPsus, "PSU index");
    psus_[index].cfg.present = false;
}

void Model::psu_reading(int index, const std::string &name, long long value) {
    check_index(index, layout::kPsus, "PSU index");
    for (size_t r = 0; r < layout::kPsuReadingNum; ++r) {
        if (name != layout::kPsuReadings[r]) continue;
        psus_[index].cfg.readings[r] = value;
        return;
    }
    throw std::invalid_argument("no PSU reading " + name);
}

void Model::psu_instantiate(int index) {
    check_index(index, layout::kPsus, "PSU index");
    if (psus_[index].hwmon < 0) build_psu_instance(index);
}

std::string Model::psu_hwmon(int index) const {
    check_index(index, layout::kPsus, "PSU index");
    if (psus_[index].hwmon < 0) return {};
    return std::string(layout::kPsuDevice[index]) + "/hwmon/hwmon" +
           std::to_string(psus_[index].hwmon);
}

void Model::tray(int module, const Tray &tray) {
    check_index(module, layout::kTrays, "tray");
    trays_[module] = tray;
}

void Model::tray_remove(int module) {
    check_index(module, layout::kTrays, "tray");
    trays_[module].present = false;
}

void Model::rotor(int fan, int rpm, int fault) {
    check_index(fan, layout::kFans, "fan");
    trays_[fan / 2].rpm[fan % 2] = rpm;
    trays_[fan / 2].fault[fan % 2] = fault;
}

}  // namespace vboard
