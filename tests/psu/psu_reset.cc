#include "psu_reset.h"

#include <string.h>

namespace {

struct Loaded {
    kel_psu_serv_item table[PSU_NUM];
    int32_t status[PSU_NUM];
    int32_t type[PSU_NUM];
    int32_t items[PSU_POS_NUM];
    int32_t board_type;
    int32_t driver_init[PSU_NUM];
    int32_t init_done;
};

Loaded capture() {
    Loaded l;
    memcpy(l.table, kel_psu_serv_data, sizeof(l.table));
    for (unsigned i = 0; i < PSU_NUM; i++) kel_psu_serv_cache_get(i, &l.status[i], &l.type[i]);
    kel_psu_serv_intr_cache_get(l.items);
    l.board_type = kel_psu_board_type;
    memcpy(l.driver_init, kel_psu_driver_init, sizeof(l.driver_init));
    l.init_done = kel_psu_init_done.load();
    return l;
}

// Taken before main(): the table, caches, flags and locks are constant-initialised,
// so this copy sees their load values.
const Loaded kLoaded = capture();

}  // namespace

int kel_psu_serv_test_reset() {
    memcpy(kel_psu_serv_data, kLoaded.table, sizeof(kLoaded.table));
    kel_psu_board_type = kLoaded.board_type;
    memcpy(kel_psu_driver_init, kLoaded.driver_init, sizeof(kLoaded.driver_init));
    kel_psu_init_done.store(kLoaded.init_done);
    int ret = kel_psu_serv_mutex_init();
    if (ret < 0) return ret;
    for (unsigned i = 0; i < PSU_NUM; i++) {
        kel_psu_serv_cache_update(i, kLoaded.status[i], kLoaded.type[i]);
        kel_psu_serv_intr_cache_clear(i);
    }
    for (int pos = 0; pos < PSU_POS_NUM; pos++)
        if (kLoaded.items[pos] != 0)
            kel_psu_serv_intr_cache_update(pos / PSU_ITEM_NUM, pos % PSU_ITEM_NUM,
                                           kLoaded.items[pos]);
    return 0;
}
