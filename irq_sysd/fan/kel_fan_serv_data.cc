#include "kel_fan_serv_data.h"

#include <errno.h>

#include "kel_board_types.h"
#include "kel_sys_serv_mutex.h"

// fan_num, hwmon_dir, fault_attr, fault_mask_attr, tray_led_path, type_path, present_path,
// pwm_attr, pwm_enable_attr, input_attr, ctrl_script
// clang-format off
constinit kel_fan_serv_item kel_fan_serv_data[KEL_FAN_NUM] = {
    {1, KEL_FAN_CTRL1_HWMON, "fan1_fault", "fan1_fault_mask", KEL_FAN_TRAY_LED(1), KEL_FAN_TYPE(1),
     KEL_FAN_TRAY_PRESENT, "pwm1", "pwm1_enable", "fan1_input", KEL_FAN_CTRL_SCRIPT},
    {2, nullptr, "fan2_fault", "fan2_fault_mask", nullptr, nullptr, nullptr,
     "pwm2", "pwm2_enable", "fan2_input", nullptr},
    {3, nullptr, "fan3_fault", "fan3_fault_mask", KEL_FAN_TRAY_LED(2), KEL_FAN_TYPE(2), nullptr,
     "pwm3", "pwm3_enable", "fan3_input", nullptr},
    {4, nullptr, "fan4_fault", "fan4_fault_mask", nullptr, nullptr, nullptr,
     "pwm4", "pwm4_enable", "fan4_input", nullptr},
    {5, nullptr, "fan5_fault", "fan5_fault_mask", KEL_FAN_TRAY_LED(3), KEL_FAN_TYPE(3), nullptr,
     "pwm5", "pwm5_enable", "fan5_input", nullptr},
    {6, nullptr, "fan6_fault", "fan6_fault_mask", nullptr, nullptr, nullptr,
     "pwm6", "pwm6_enable", "fan6_input", nullptr},
    {7, KEL_FAN_CTRL2_HWMON, "fan1_fault", "fan1_fault_mask", KEL_FAN_TRAY_LED(4), KEL_FAN_TYPE(4),
     nullptr, "pwm1", "pwm1_enable", "fan1_input", nullptr},
    {8, nullptr, "fan2_fault", "fan2_fault_mask", nullptr, nullptr, nullptr,
     "pwm2", "pwm2_enable", "fan2_input", nullptr},
    {9, nullptr, "fan3_fault", "fan3_fault_mask", KEL_FAN_TRAY_LED(5), KEL_FAN_TYPE(5), nullptr,
     "pwm3", "pwm3_enable", "fan3_input", nullptr},
    {10, nullptr, "fan4_fault", "fan4_fault_mask", nullptr, nullptr, nullptr,
     "pwm4", "pwm4_enable", "fan4_input", nullptr},
    {11, nullptr, "fan5_fault", "fan5_fault_mask", KEL_FAN_TRAY_LED(6), KEL_FAN_TYPE(6), nullptr,
     "pwm5", "pwm5_enable", "fan5_input", nullptr},
    {12, nullptr, "fan6_fault", "fan6_fault_mask", nullptr, nullptr, nullptr,
     "pwm6", "pwm6_enable", "fan6_input", nullptr},
};
// clang-format on

int32_t kel_board_type;
std::atomic<int32_t> kel_fan_init_done{0};

namespace {

constinit kel_mutex kel_fan_cache_lock;
int32_t kel_fan_status[KEL_FAN_MODULE_NUM] GUARDED_BY(kel_fan_cache_lock);
int32_t kel_fan_type[KEL_FAN_MODULE_NUM] GUARDED_BY(kel_fan_cache_lock);
int32_t kel_fan_retry[KEL_FAN_MODULE_NUM] GUARDED_BY(kel_fan_cache_lock);

const kel_fan_serv_item &module_row(unsigned module) {
    return kel_fan_serv_data[2 * module];
}

// Both fans of a module, stopping at the first that fails.
int module_pair_write(unsigned module, char (kel_fan_serv_item::*attr)[KEL_SYS_SERV_PATH_MAX],
                      int value) {
    int ret = kel_sys_serv_write(kel_fan_serv_data[2 * module].*attr, value);
    if (ret < 0) return ret;
    return kel_sys_serv_write(kel_fan_serv_data[2 * module + 1].*attr, value);
}

}  // namespace

int kel_fan_serv_fan_module_led_set(unsigned module, int value) {
    return kel_sys_serv_write(module_row(module).tray_led_path, value);
}

int kel_fan_serv_fan_pwm_set(unsigned module, int value) {
    return module_pair_write(module, &kel_fan_serv_item::pwm_attr, value);
}

int kel_fan_serv_fan_pwm_enable_set(unsigned module, int value) {
    return module_pair_write(module, &kel_fan_serv_item::pwm_enable_attr, value);
}

int kel_fan_serv_fan_mask_set(unsigned fan, int value) {
    return kel_sys_serv_write(kel_fan_serv_data[fan].fault_mask_attr, value);
}

int kel_fan_serv_fan_panel_led_set(int value) {
    return kel_sys_serv_write(KEL_FAN_LED, value);
}

int kel_fan_serv_fan_intr_get(unsigned fan, int32_t *value) {
    return kel_sys_serv_dec_read(kel_fan_serv_data[fan].fault_attr, value);
}

int kel_fan_serv_fan_input_get(unsigned fan, int32_t *value) {
    return kel_sys_serv_dec_read(kel_fan_serv_data[fan].input_attr, value);
}

int kel_fan_serv_module_type_get(unsigned module, int32_t *value) {
    return kel_sys_serv_hex_read(module_row(module).type_path, value);
}

int kel_fan_serv_fan_present_get(int32_t *value) {
    return kel_sys_serv_hex_read(kel_fan_serv_data[0].present_path, value);
}

int kel_fan_serv_fan_board_type_get(int32_t *value) {
    return kel_sys_serv_hex_read(KEL_BRD_TYPE, value);
}

void kel_fan_serv_cache_module_cache_get(unsigned module, int32_t *status, int32_t *type) {
    kel_fan_cache_lock.lock();
    *status = kel_fan_status[module];
    *type = kel_fan_type[module];
    kel_fan_cache_lock.unlock();
}

void kel_fan_serv_cache_module_cache_retry_get(unsigned module, int32_t *count) {
    kel_fan_cache_lock.lock();
    *count = kel_fan_retry[module];
    kel_fan_cache_lock.unlock();
}

void kel_fan_serv_cache_module_cache_retry_set(unsigned module, int count) {
    kel_fan_cache_lock.lock();
    kel_fan_retry[module] = count;
    kel_fan_cache_lock.unlock();
}

void kel_fan_serv_cache_update(unsigned module, int status, int type) {
    kel_fan_cache_lock.lock();
    kel_fan_status[module] = status;
    if (type != -1) kel_fan_type[module] = type;
    kel_fan_cache_lock.unlock();
}

int kel_fan_serv_mutex_init() {
    return kel_fan_cache_lock.reinit();
}

int kel_fan_serv_board_type_comp(int type) {
    int expected = kel_board_fan_type(kel_board_type);
    return expected >= 0 && type == expected ? 0 : -EINVAL;
}
