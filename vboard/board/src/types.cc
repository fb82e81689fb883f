#include "vboard/board.h"

namespace vboard {

Psu Psu::normal(std::string model) {
    Psu p;
    p.model = std::move(model);
    return p;
}

Psu Psu::unpowered(std::string model) {
    Psu p = normal(std::move(model));
    p.powered = false;
    return p;
}

Psu Psu::absent() {
    Psu p;
    p.present = false;
    p.powered = false;
    return p;
}

Tray Tray::good(int type) {
    Tray t;
    t.type = type;
    return t;
}

Tray Tray::empty() {
    Tray t;
    t.present = false;
    t.rpm = {0, 0};
    return t;
}

Qsfp Qsfp::with_power_class(int pc) {
    Qsfp q;
    q.power_class = pc;
    return q;
}

}  // namespace vboard
