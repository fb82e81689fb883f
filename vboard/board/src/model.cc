// Model construction, the GPEs and the rising-condition rule that raises them.
#include "model.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "layout.h"

namespace vboard {

Model::Model() {
    trays_.fill(Tray::empty());
    build_system();
    build_fans();
    build_ports();
}

// Exactly the 10-byte commands, text and NUL fill.
int Model::store_gpe(int index, std::string_view bytes) {
    static const std::string kEnable("enable\n\0\0\0", 10);
    static const std::string kDisable("disable\n\0\0", 10);
    if (bytes == kEnable)
        gpes_[index].enabled = true;
    else if (bytes == kDisable)
        gpes_[index].enabled = false;
    else
        return -EINVAL;
    return 0;
}

bool Model::gpe_condition(int index) const {
    if (index == layout::kGpeSystem) {
        for (const SourceState &s : sources_)
            if (s.asserted && s.control != 0) return true;
        return false;
    }
    int first = index == layout::kGpeLowPorts ? 1 : 17;
    for (int port = first; port < first + 16; ++port)
        if ((irq_msk_ & (1u << (port - 1))) && port_pending(port)) return true;
    return false;
}

void Model::raise(int index) {
    ++gpes_[index].count;
    if (gpe_sink_) gpe_sink_(layout::kGpes[index]);
}

void Model::settle() {
    Clock::time_point now = clock_();
    for (auto &m : modules_)
        if (m) m->tick(now);
    for (int i = 0; i < 3; ++i) {
        bool level = gpes_[i].enabled && gpe_condition(i);
        if (level && !gpes_[i].level) raise(i);
        gpes_[i].level = level;
    }
}

std::optional<Clock::time_point> Model::next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto &m : modules_) {
        if (!m || !m->deadline()) continue;
        if (!next || *m->deadline() < *next) next = m->deadline();
    }
    return next;
}

static int gpe_index(int gpe) {
    for (int i = 0; i < 3; ++i)
        if (layout::kGpes[i] == gpe) return i;
    throw std::out_of_range("no GPE " + std::to_string(gpe));
}

void Model::gpe_event(int gpe) {
    raise(gpe_index(gpe));
}

unsigned Model::gpe_count(int gpe) const {
    return gpes_[gpe_index(gpe)].count;
}

}  // namespace vboard
