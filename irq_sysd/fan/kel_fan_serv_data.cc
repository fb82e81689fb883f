#include "kel_fan_serv_data.h"

#include <errno.h>

#include "kel_board_types.h"
#include "kel_irq_sys_events.h"
#include "kel_sys_serv_mutex.h"

// Fans 1 to 6 are controller 3-0020's fan1..fan6, fans 7 to 12 controller
// 3-0023's; a module's two fans are neighbours, its first row carries the tray.
constinit kel_fan_serv_item kel_fan_serv_data[KEL_FAN_NUM] = {
    {.fan_num = 1,
     .hwmon_dir = KEL_FAN_CTRL1_HWMON,
     .fault_attr = "fan1_fault",
     .fault_mask_attr = "fan1_fault_mask",
     .tray_led_path = KEL_FAN_TRAY_LED(1),
     .type_path = KEL_FAN_TYPE(1),
     .present_path = KEL_FAN_TRAY_PRESENT,
     .pwm_attr = "pwm1",
     .pwm_enable_attr = "pwm1_enable",
     .input_attr = "fan1_input",
     .ctrl_script = KEL_FAN_CTRL_SCRIPT},
    {.fan_num = 2,
     .fault_attr = "fan2_fault",
     .fault_mask_attr = "fan2_fault_mask",
     .pwm_attr = "pwm2",
     .pwm_enable_attr = "pwm2_enable",
     .input_attr = "fan2_input"},
    {.fan_num = 3,
     .fault_attr = "fan3_fault",
     .fault_mask_attr = "fan3_fault_mask",
     .tray_led_path = KEL_FAN_TRAY_LED(2),
     .type_path = KEL_FAN_TYPE(2),
     .pwm_attr = "pwm3",
     .pwm_enable_attr = "pwm3_enable",
     .input_attr = "fan3_input"},
    {.fan_num = 4,
     .fault_attr = "fan4_fault",
     .fault_mask_attr = "fan4_fault_mask",
     .pwm_attr = "pwm4",
     .pwm_enable_attr = "pwm4_enable",
     .input_attr = "fan4_input"},
    {.fan_num = 5,
     .fault_attr = "fan5_fault",
     .fault_mask_attr = "fan5_fault_mask",
     .tray_led_path = KEL_FAN_TRAY_LED(3),
     .type_path = KEL_FAN_TYPE(3),
     .pwm_attr = "pwm5",
     .pwm_enable_attr = "pwm5_enable",
     .input_attr = "fan5_input"},
    {.fan_num = 6,
     .fault_attr = "fan6_fault",
     .fault_mask_attr = "fan6_fault_mask",
     .pwm_attr = "pwm6",
     .pwm_enable_attr = "pwm6_enable",
     .input_attr = "fan6_input"},
    {.fan_num = 7,
     .hwmon_dir = KEL_FAN_CTRL2_HWMON,
     .fault_attr = "fan1_fault",
     .fault_mask_attr = "fan1_fault_mask",
     .tray_led_path = KEL_FAN_TRAY_LED(4),
     .type_path = KEL_FAN_TYPE(4),
     .pwm_attr = "pwm1",
     .pwm_enable_attr = "pwm1_enable",
     .input_attr = "fan1_input"},
    {.fan_num = 8,
     .fault_attr = "fan2_fault",
     .fault_mask_attr = "fan2_fault_mask",
     .pwm_attr = "pwm2",
     .pwm_enable_attr = "pwm2_enable",
     .input_attr = "fan2_input"},
    {.fan_num = 9,
     .fault_attr = "fan3_fault",
     .fault_mask_attr = "fan3_fault_mask",
     .tray_led_path = KEL_FAN_TRAY_LED(5),
     .type_path = KEL_FAN_TYPE(5),
     .pwm_attr = "pwm3",
     .pwm_enable_attr = "pwm3_enable",
     .input_attr = "fan3_input"},
    {.fan_num = 10,
     .fault_attr = "fan4_fault",
     .fault_mask_attr = "fan4_fault_mask",
     .pwm_attr = "pwm4",
     .pwm_enable_attr = "pwm4_enable",
     .input_attr = "fan4_input"},
    {.fan_num = 11,
     .fault_attr = "fan5_fault",
     .fault_mask_attr = "fan5_fault_mask",
     .tray_led_path = KEL_FAN_TRAY_LED(6),
     .type_path = KEL_FAN_TYPE(6),
     .pwm_attr = "pwm5",
     .pwm_enable_attr = "pwm5_enable",
     .input_attr = "fan5_input"},
    {.fan_num = 12,
     .fault_attr = "fan6_fault",
     .fault_mask_attr = "fan6_fault_mask",
     .pwm_attr = "pwm6",
     .pwm_enable_attr = "pwm6_enable",
     .input_attr = "fan6_input"},
};

// The poll thread checks this once a second with an acquire load, paired with the release store
// that ends set-up. Raising it earlier would let polling use bare attribute names or a lock about
// to be renewed.
std::atomic<int32_t> kel_fan_init_done{0};

namespace {

constinit kel_mutex kel_fan_cache_lock;
// Static storage starts these at zero, which for the status equals FAN_STATUS_INIT.
int32_t kel_fan_status[KEL_FAN_MODULE_NUM] GUARDED_BY(kel_fan_cache_lock);
int32_t kel_fan_type[KEL_FAN_MODULE_NUM] GUARDED_BY(kel_fan_cache_lock);
int32_t kel_fan_retry[KEL_FAN_MODULE_NUM] GUARDED_BY(kel_fan_cache_lock);

// Tray LED and type paths exist only in a module's first row, so they have to be looked up through
// here; the second row holds null. The index is not checked, which is left to the callers.
const kel_fan_serv_item &module_row(unsigned module) {
    return kel_fan_serv_data[kel_fan_first_row(module)];
}

// Both fans of a module, stopping at the first that fails.
int module_pair_write(unsigned module, char (kel_fan_serv_item::*attr)[KEL_SYS_SERV_PATH_MAX],
                      int value) {
    // Module 2, for example, covers rows 4 and 5, which are fans 5 and 6.
    for (unsigned fan = kel_fan_first_row(module); fan < kel_fan_first_row(module + 1); fan++) {
        int ret = kel_sys_serv_write(kel_fan_serv_data[fan].*attr, value);
        // A failure on the second fan leaves the first one already written; nothing is rolled
        // back.
        if (ret < 0) return ret;
    }
    return 0;
}

}  // namespace

int kel_fan_serv_fan_module_led_set(unsigned module, int value) {
    // The index is unsigned, so a negative argument turns into a large number and is refused here
    // too.
    if (module >= KEL_FAN_MODULE_NUM) return -EINVAL;
    return kel_sys_serv_write(module_row(module).tray_led_path, value);
}

int kel_fan_serv_fan_pwm_set(unsigned module, int value) {
    if (module >= KEL_FAN_MODULE_NUM) return -EINVAL;
    return module_pair_write(module, &kel_fan_serv_item::pwm_attr, value);
}

int kel_fan_serv_fan_pwm_enable_set(unsigned module, int value) {
    if (module >= KEL_FAN_MODULE_NUM) return -EINVAL;
    return module_pair_write(module, &kel_fan_serv_item::pwm_enable_attr, value);
}

int kel_fan_serv_fan_mask_set(unsigned fan, int value) {
    // Takes a table row, not a module: row 0 is fan 1 and row 11 is fan 12.
    if (fan >= KEL_FAN_NUM) return -EINVAL;
    return kel_sys_serv_write(kel_fan_serv_data[fan].fault_mask_attr, value);
}

int kel_fan_serv_fan_panel_led_set(int value) {
    return kel_sys_serv_write(KEL_FAN_LED, value);
}

int kel_fan_serv_fan_intr_get(unsigned fan, int32_t *value) {
    if (fan >= KEL_FAN_NUM) return -EINVAL;
    // The poll thread treats exactly 1 as a fault and any other value as none.
    return kel_sys_serv_dec_read(kel_fan_serv_data[fan].fault_attr, value);
}

int kel_fan_serv_fan_input_get(unsigned fan, int32_t *value) {
    if (fan >= KEL_FAN_NUM) return -EINVAL;
    return kel_sys_serv_dec_read(kel_fan_serv_data[fan].input_attr, value);
}

int kel_fan_serv_module_type_get(unsigned module, int32_t *value) {
    if (module >= KEL_FAN_MODULE_NUM) return -EINVAL;
    return kel_sys_serv_hex_read(module_row(module).type_path, value);
}

int kel_fan_serv_fan_present_get(int32_t *value) {
    // One attribute covers all trays, and its path is in row 0 only. The poll thread takes a clear
    // bit as an occupied tray: 0x3e has only bit 0 clear among the low six, so just module 0 is
    // present.
    return kel_sys_serv_hex_read(kel_fan_serv_data[0].present_path, value);
}

int kel_fan_serv_fan_board_type_get(int32_t *value) {
    // Set-up stores this value in kel_board_type before filling the caches, because the expected
    // airflow type is derived from it.
    return kel_sys_serv_hex_read(KEL_BRD_TYPE, value);
}

void kel_fan_serv_cache_module_cache_get(unsigned module, int32_t *status, int32_t *type) {
    // An index out of range returns with the outputs untouched and no error, so the caller must
    // pass a valid one or preset them.
    if (module >= KEL_FAN_MODULE_NUM) return;
    // Both values are copied under one hold of the lock, so they can't come from two different
    // updates.
    kel_fan_cache_lock.lock();
    *status = kel_fan_status[module];
    *type = kel_fan_type[module];
    kel_fan_cache_lock.unlock();
}

void kel_fan_serv_cache_module_cache_retry_get(unsigned module, int32_t *count) {
    if (module >= KEL_FAN_MODULE_NUM) return;
    kel_fan_cache_lock.lock();
    *count = kel_fan_retry[module];
    kel_fan_cache_lock.unlock();
}

// Reading and setting the count take the lock separately, so advancing it through both calls is
// not one atomic step.
void kel_fan_serv_cache_module_cache_retry_set(unsigned module, int count) {
    if (module >= KEL_FAN_MODULE_NUM) return;
    kel_fan_cache_lock.lock();
    kel_fan_retry[module] = count;
    kel_fan_cache_lock.unlock();
}

namespace {

// The change a new cached status stands for, counted. A tray's first status
// after start-up (from FAN_STATUS_INIT) is what it was found as, no change.
void status_event(unsigned module, int prev, int next) {
    int m = static_cast<int>(module);
    if (prev == FAN_STATUS_INIT || next == FAN_STATUS_INIT) return;
    if (prev == FAN_STATUS_NON_PRESENT &&
        (next == FAN_STATUS_INSERTED || next == FAN_STATUS_PRESENT))
        kel_irq_sys_events_tray(m, KEL_TRAY_EV_PLUGGED);
    else if (prev != FAN_STATUS_NON_PRESENT && next == FAN_STATUS_NON_PRESENT)
        kel_irq_sys_events_tray(m, KEL_TRAY_EV_PULLED);
    else if (prev != FAN_STATUS_FAULT && next == FAN_STATUS_FAULT)
        kel_irq_sys_events_tray(m, KEL_TRAY_EV_FAULT);
}

}  // namespace

void kel_fan_serv_cache_update(unsigned module, int status, int type) {
    if (module >= KEL_FAN_MODULE_NUM) return;
    kel_fan_cache_lock.lock();
    int prev = kel_fan_status[module];
    kel_fan_status[module] = status;
    if (type != -1) kel_fan_type[module] = type;
    kel_fan_cache_lock.unlock();
    status_event(module, prev, status);
}

int kel_fan_serv_mutex_init() {
    // Set-up calls this after the caches have been filled and just before the done flag is raised,
    // while the poll thread is still waiting.
    return kel_fan_cache_lock.reinit();
}

int kel_fan_serv_board_type_comp(int type) {
    int expected = kel_board_fan_type(kel_board_type);
    // A negative expected type means the board was not identified. Testing for it first keeps a
    // negative argument from matching that error code and passing as correct.
    return expected >= 0 && type == expected ? 0 : -EINVAL;
}
