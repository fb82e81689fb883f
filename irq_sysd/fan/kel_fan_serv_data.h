// The fan table, the module caches shared by the fan service and poll threads,
// and the accessors through which both touch hardware and caches.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kel_board_paths.h"
#include "kel_irq_sys_board.h"
#include "kel_sys_serv_common.h"

inline constexpr int KEL_FAN_MODULE_NUM = KEL_FAN_TRAY_NUM;
inline constexpr int KEL_FAN_NUM = KEL_FANS_PER_TRAY * KEL_FAN_MODULE_NUM;  // fan rows
// First row of the controller at 3-0023.
inline constexpr int KEL_FAN_CTRL_FIRST_ROW = KEL_FANS_PER_TRAY * KEL_FAN_TRAYS_PER_CTRL;
// The row of a module's first fan; its fans are the rows up to the next module's.
inline constexpr unsigned kel_fan_first_row(unsigned module) {
    return KEL_FANS_PER_TRAY * module;
}

// Module status; 2, 3 and 4 double as the event codes (fan_cause).
inline constexpr int FAN_STATUS_INIT = 0;
inline constexpr int FAN_STATUS_INSERTED = 1;
inline constexpr int FAN_STATUS_PRESENT = 2;
inline constexpr int FAN_STATUS_NON_PRESENT = 3;
inline constexpr int FAN_STATUS_FAULT = 4;

struct kel_fan_serv_item {
    int32_t fan_num;
    const char *hwmon_dir = nullptr;  // rows of fan 1 and fan 7 only
    char fault_attr[KEL_SYS_SERV_PATH_MAX];
    char fault_mask_attr[KEL_SYS_SERV_PATH_MAX];
    const char *tray_led_path = nullptr;  // first row of each module only
    const char *type_path = nullptr;      // first row of each module only
    const char *present_path = nullptr;   // row of fan 1 only
    char pwm_attr[KEL_SYS_SERV_PATH_MAX];
    char pwm_enable_attr[KEL_SYS_SERV_PATH_MAX];
    char input_attr[KEL_SYS_SERV_PATH_MAX];
    const char *ctrl_script = nullptr;  // row of fan 1 only
};

// The text fields hold bare hwmon attribute names until start-up rewrites them
// into full paths.
extern kel_fan_serv_item kel_fan_serv_data[KEL_FAN_NUM];

// Raised once by the service thread when its start-up is complete.
extern std::atomic<int32_t> kel_fan_init_done;

// Hardware accessors: the result of the attribute operation, out-arguments
// written only on success.
int kel_fan_serv_fan_module_led_set(unsigned module, int value);
int kel_fan_serv_fan_pwm_set(unsigned module, int value);
int kel_fan_serv_fan_pwm_enable_set(unsigned module, int value);
int kel_fan_serv_fan_mask_set(unsigned fan, int value);
int kel_fan_serv_fan_panel_led_set(int value);
int kel_fan_serv_fan_intr_get(unsigned fan, int32_t *value);
int kel_fan_serv_fan_input_get(unsigned fan, int32_t *value);
int kel_fan_serv_module_type_get(unsigned module, int32_t *value);
int kel_fan_serv_fan_present_get(int32_t *value);
int kel_fan_serv_fan_board_type_get(int32_t *value);

// The module caches (status, type and hold-back count of each module) are
// private to their accessors, each of which holds the cache lock for its own
// reads and writes only.
void kel_fan_serv_cache_module_cache_get(unsigned module, int32_t *status, int32_t *type);
void kel_fan_serv_cache_module_cache_retry_get(unsigned module, int32_t *count);
void kel_fan_serv_cache_module_cache_retry_set(unsigned module, int count);
// A type of -1 leaves the cached type as it is.
void kel_fan_serv_cache_update(unsigned module, int status, int type);
// Creates the cache lock afresh; only while no other thread uses the caches.
// Never torn down afterwards: the poll thread may outlive the service thread.
int kel_fan_serv_mutex_init();

// 0 when the module's airflow type is the one kel_board_type calls for, else -EINVAL.
int kel_fan_serv_board_type_comp(int type);
