// The PSU table and the caches shared by the two PSU threads.
#include <errno.h>
#include <string.h>

#include "kel_irq_sys_events.h"
#include "kel_psu_serv.h"
#include "kel_sys_serv_mutex.h"

namespace {

// A bare attribute name into a path field. The table is built at compile time,
// so a name that does not fit with its NUL stops the build.
constexpr void name_set(char (&field)[KEL_SYS_SERV_PATH_MAX], const char *name) {
    size_t i = 0;
    for (; name[i] != '\0'; i++) field[i] = name[i];
    field[i] = '\0';
}

// The attribute names of a row, from the board's facts: the model and the ten items.
constexpr kel_psu_serv_item with_names(kel_psu_serv_item row) {
    name_set(row.type_path, KEL_PSU_MODEL_ATTR);
    for (int item = 0; item < PSU_ITEM_NUM; item++)
        name_set(row.item_path[item], KEL_PSU_ITEM_NAMES[item]);
    return row;
}

}  // namespace

// Row 0 alone names the status word and the driver instantiation.
constinit kel_psu_serv_item kel_psu_serv_data[PSU_NUM] = {
    with_names({.name = "PS1",
                .power_fail_bit = KEL_PSU_NO_POWER_BIT[0],
                .absent_bit = KEL_PSU_ABSENT_BIT[0],
                .i2c_addr = 0x58,
                .status_path = KEL_PSU_EN_STATUS_FLD,
                .hwmon_path = KEL_PSU_HWMON[0],
                .new_device_path = KEL_PSU_NEW_DEVICE,
                .driver_name = "fse000"}),
    with_names({.name = "PS2",
                .power_fail_bit = KEL_PSU_NO_POWER_BIT[1],
                .absent_bit = KEL_PSU_ABSENT_BIT[1],
                .i2c_addr = 0x59,
                .hwmon_path = KEL_PSU_HWMON[1]}),
};

int32_t kel_psu_driver_init[PSU_NUM] = {0, 0};
std::atomic<int32_t> kel_psu_init_done{0};

namespace {

constinit kel_mutex kel_psu_st_cache_lock;
constinit kel_mutex kel_psu_intr_cache_lock;

int32_t kel_psu_status[PSU_NUM] GUARDED_BY(kel_psu_st_cache_lock) = {PSU_ST_NON_PRESENT,
                                                                     PSU_ST_NON_PRESENT};
int32_t kel_psu_type[PSU_NUM] GUARDED_BY(kel_psu_st_cache_lock) = {0, 0};
int32_t kel_psu_intr_cache[PSU_POS_NUM] GUARDED_BY(kel_psu_intr_cache_lock) = {};

// Service thread only: the PSUs present when it started, until their first
// status in service, which is no change to count.
bool kel_psu_present_at_start[PSU_NUM] = {false, false};

bool powered_status(int32_t status) {
    return status == PSU_ST_NORMAL || status == PSU_ST_FAULT;
}

// The change a new cached status stands for, counted.
void status_event(unsigned index, int32_t prev, int32_t next) {
    int i = static_cast<int>(index);
    if (prev == PSU_ST_NON_PRESENT && next != PSU_ST_NON_PRESENT) {
        if (!kel_psu_present_at_start[index]) kel_irq_sys_events_psu(i, KEL_PSU_EV_PLUGGED);
        kel_psu_present_at_start[index] = false;
    } else if (prev != PSU_ST_NON_PRESENT && next == PSU_ST_NON_PRESENT) {
        kel_irq_sys_events_psu(i, KEL_PSU_EV_PULLED);
    } else if (powered_status(prev) && next == PSU_ST_NO_POWER) {
        kel_irq_sys_events_psu(i, KEL_PSU_EV_POWER_LOST);
    } else if (prev == PSU_ST_NO_POWER && powered_status(next)) {
        kel_irq_sys_events_psu(i, KEL_PSU_EV_POWER_BACK);
    }
}

// The previous status.
int32_t status_store(unsigned index, int32_t status, int32_t type) {
    kel_psu_st_cache_lock.lock();
    int32_t prev = kel_psu_status[index];
    kel_psu_status[index] = status;
    if (type != -1) kel_psu_type[index] = type;
    kel_psu_st_cache_lock.unlock();
    return prev;
}

}  // namespace

void kel_psu_serv_events_at_start(int32_t word) {
    for (int i = 0; i < PSU_NUM; i++)
        kel_psu_present_at_start[i] = !kel_psu_serv_bit_set(word, kel_psu_serv_data[i].absent_bit);
}

int kel_psu_serv_power_status_get(int32_t *word) {
    return kel_sys_serv_hex_read(kel_psu_serv_data[0].status_path, word);
}

void kel_psu_serv_cache_init() {
    for (unsigned i = 0; i < PSU_NUM; i++) status_store(i, PSU_ST_NON_PRESENT, kel_psu_board_type);
    // No other thread reads the items before kel_psu_init_done is set.
    memset(kel_psu_intr_cache, 0, sizeof(kel_psu_intr_cache));
}

void kel_psu_serv_cache_update(unsigned index, int32_t status, int32_t type) {
    if (index >= PSU_NUM) return;
    status_event(index, status_store(index, status, type), status);
}

void kel_psu_serv_cache_get(unsigned index, int32_t *status, int32_t *type) {
    if (index >= PSU_NUM) return;
    kel_psu_st_cache_lock.lock();
    *status = kel_psu_status[index];
    *type = kel_psu_type[index];
    kel_psu_st_cache_lock.unlock();
}

void kel_psu_serv_intr_cache_get(int32_t cache[PSU_POS_NUM]) {
    kel_psu_intr_cache_lock.lock();
    memcpy(cache, kel_psu_intr_cache, sizeof(kel_psu_intr_cache));
    kel_psu_intr_cache_lock.unlock();
}

void kel_psu_serv_intr_cache_update(unsigned index, unsigned item, int32_t value) {
    if (index >= PSU_NUM || item >= PSU_ITEM_NUM) return;
    kel_psu_intr_cache_lock.lock();
    int32_t prev = kel_psu_intr_cache[index * PSU_ITEM_NUM + item];
    kel_psu_intr_cache[index * PSU_ITEM_NUM + item] = value;
    kel_psu_intr_cache_lock.unlock();
    if (prev != 1 && value == 1)
        kel_irq_sys_events_psu(static_cast<int>(index), KEL_PSU_EV_FAULT);
    else if (prev == 1 && value != 1)
        kel_irq_sys_events_psu(static_cast<int>(index), KEL_PSU_EV_FAULT_CLEARED);
}

void kel_psu_serv_intr_cache_clear(unsigned index) {
    if (index >= PSU_NUM) return;
    kel_psu_intr_cache_lock.lock();
    for (unsigned item = 0; item < PSU_ITEM_NUM; item++)
        kel_psu_intr_cache[index * PSU_ITEM_NUM + item] = 0;
    kel_psu_intr_cache_lock.unlock();
}

// No thread holds or waits on either lock at this point.
int kel_psu_serv_mutex_init() {
    int ret = kel_psu_st_cache_lock.reinit();
    if (ret < 0) return ret;
    return kel_psu_intr_cache_lock.reinit();
}
