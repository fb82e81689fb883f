#include "fan_reset.h"

#include <string.h>

namespace {

struct Loaded {
    kel_fan_serv_item table[KEL_FAN_NUM];
    kel_fan_test_module modules[KEL_FAN_MODULE_NUM];
    int32_t board_type;
    int32_t init_done;
};

Loaded capture() {
    Loaded l;
    memcpy(l.table, kel_fan_serv_data, sizeof(l.table));
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) l.modules[m] = kel_fan_serv_test_module(m);
    l.board_type = kel_board_type;
    l.init_done = kel_fan_init_done.load();
    return l;
}

// Taken before main(): the table, caches, flags and lock are constant-initialised,
// so this copy sees their load values.
const Loaded kLoaded = capture();

}  // namespace

std::ostream &operator<<(std::ostream &os, const kel_fan_test_module &m) {
    return os << "{status " << m.status << ", type " << m.type << ", retry " << m.retry << "}";
}

kel_fan_test_module kel_fan_serv_test_module(unsigned module) {
    kel_fan_test_module v{};
    kel_fan_serv_cache_module_cache_get(module, &v.status, &v.type);
    kel_fan_serv_cache_module_cache_retry_get(module, &v.retry);
    return v;
}

void kel_fan_serv_test_module_set(unsigned module, const kel_fan_test_module &value) {
    kel_fan_serv_cache_update(module, value.status, value.type);
    kel_fan_serv_cache_module_cache_retry_set(module, value.retry);
}

int kel_fan_serv_test_reset() {
    memcpy(kel_fan_serv_data, kLoaded.table, sizeof(kLoaded.table));
    kel_board_type = kLoaded.board_type;
    kel_fan_init_done.store(kLoaded.init_done);
    int ret = kel_fan_serv_mutex_init();
    if (ret < 0) return ret;
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        kel_fan_serv_test_module_set(m, kLoaded.modules[m]);
    return 0;
}
