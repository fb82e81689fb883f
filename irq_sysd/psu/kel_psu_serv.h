// PSU monitoring state shared by the service and the poll thread: the descriptor
// table, the caches and their accessors, the driver plug-in and the event logs.
#pragma once

#include <stddef.h>
#include <mqueue.h>
#include <stdint.h>

#include <atomic>

#include "kel_board_paths.h"
#include "kel_board_types.h"
#include "kel_irq_sys_board.h"
#include "kel_sys_serv_common.h"

inline constexpr int PSU_NUM = KEL_PSU_NUM;
inline constexpr int PSU_ITEM_NUM = KEL_PSU_ITEM_NUM;
inline constexpr int PSU_POS_NUM = PSU_NUM * PSU_ITEM_NUM;  // position = index * 10 + item
inline constexpr int PSU_MODEL_NUM = KEL_PSU_MODEL_NUM;
inline constexpr size_t PSU_MODEL_BUF = 32;  // one model read

// Status cache values.
inline constexpr int32_t PSU_ST_NORMAL = 0;
inline constexpr int32_t PSU_ST_NO_POWER = 1;
inline constexpr int32_t PSU_ST_NON_PRESENT = 2;
inline constexpr int32_t PSU_ST_FAULT = 3;

// Cause codes of kel_psu_serv_cause_log.
inline constexpr int PSU_CAUSE_POWER_ON = 0;
inline constexpr int PSU_CAUSE_NO_POWER = 1;
inline constexpr int PSU_CAUSE_NON_PRESENT = 2;

// Message types of "/sys_psu_mq" besides MSG_INTR (an item became active).
inline constexpr uint8_t MSG_PSU_PRESENT = 200;
inline constexpr uint8_t MSG_PSU_NON_PRESENT = 201;
inline constexpr uint8_t MSG_PSU_POWER_ON = 202;
inline constexpr uint8_t MSG_INTR_RECOVERY = 203;

// Power LED states; 0 has no LED value.
inline constexpr int PSU_LED_NONE = 0;
inline constexpr int PSU_LED_FAULT = 1;
inline constexpr int PSU_LED_GOOD = 2;

// One PSU. The 64-byte fields hold bare attribute names until the PSU's driver
// instance exists, then their full paths under its hwmon directory.
// status_path, new_device_path and driver_name serve both PSUs from row 0.
struct kel_psu_serv_item {
    const char *name;
    int32_t power_fail_bit;
    int32_t absent_bit;
    int32_t i2c_addr;
    const char *status_path = nullptr;  // row 0 only
    char type_path[KEL_SYS_SERV_PATH_MAX] = {};
    const char *hwmon_path;
    char item_path[PSU_ITEM_NUM][KEL_SYS_SERV_PATH_MAX] = {};
    const char *new_device_path = nullptr;  // row 0 only
    const char *driver_name = nullptr;      // row 0 only
};

extern kel_psu_serv_item kel_psu_serv_data[PSU_NUM];
// Service thread only.
extern int32_t kel_psu_driver_init[PSU_NUM];
// Set once by the service thread (release); the poll thread reads it (acquire).
extern std::atomic<int32_t> kel_psu_init_done;

// True when bit `bit` of the PSU status word is set.
inline bool kel_psu_serv_bit_set(int32_t word, int32_t bit) {
    return (word & (1 << bit)) != 0;
}

// Caches (the accessors take their lock only around their own copy or change).
int kel_psu_serv_power_status_get(int32_t *word);
void kel_psu_serv_cache_init();
void kel_psu_serv_cache_update(unsigned index, int32_t status, int32_t type);
void kel_psu_serv_cache_get(unsigned index, int32_t *status, int32_t *type);
void kel_psu_serv_intr_cache_get(int32_t cache[PSU_POS_NUM]);
void kel_psu_serv_intr_cache_update(unsigned index, unsigned item, int32_t value);
void kel_psu_serv_intr_cache_clear(unsigned index);
int kel_psu_serv_mutex_init();
// The PSU status word as the service found it at start-up: a PSU present then
// is not counted as plugged when it is first taken into service. Changes of
// the caches are counted by their accessors (kel_irq_sys_events.h).
void kel_psu_serv_events_at_start(int32_t word);

// Driver plug-in and identification.
int kel_psu_serv_driver_init();
int kel_psu_serv_driver_plugin(int index);
int kel_psu_serv_file_path_rename(unsigned index);
int kel_psu_serv_type_get(int index, int32_t *type);
int kel_psu_serv_board_type_get(int32_t *board_type);
int kel_psu_serv_board_type_comp(int32_t type);
void kel_psu_serv_type_log(unsigned index, int32_t type);

// Event logs.
void kel_psu_serv_cause_log(unsigned index, int cause);
void kel_psu_serv_intr_log(unsigned index, unsigned item);
void kel_psu_serv_intr_recovery_log(unsigned index, unsigned item);

// Service thread operations.
int kel_psu_serv_init(const char *msq_name, mqd_t *mqd);
void kel_psu_serv_psu_fault_datect(int index, int32_t *next);
int kel_psu_serv_power_led_by_cache_get();
int kel_psu_serv_cache_power_led_update(int index, int32_t status, int32_t type);
int kel_psu_serv_power_led_set(int32_t value);

struct kel_serv_msg;
// Handles one message of the queue msq_name (the text the poll thread puts in `source`).
void kel_psu_serv_msg_handle(const kel_serv_msg &msg, const char *msq_name);
