#include "kel_fan_serv_led.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include "kel_board_paths.h"
#include "kel_fan_serv_data.h"
#include "kel_sys_serv_daemon.h"
#include "kel_sys_serv_log.h"

namespace {

constexpr size_t kCmdMax = 64;
static_assert(sizeof(KEL_FAN_CTRL_SCRIPT " start") <= kCmdMax, "start command fits");
static_assert(sizeof(KEL_FAN_CTRL_SCRIPT " stop") <= kCmdMax, "stop command fits");

// The tray LED value for event on a module with this cached status and type,
// -1 for no write, or -EINVAL for a combination that cannot arise.
int tray_led_value(int32_t status, int32_t cached_type, int event, int type) {
    switch (status) {
        case FAN_STATUS_INIT:
        case FAN_STATUS_INSERTED:
        case FAN_STATUS_NON_PRESENT:
            if (event == FAN_STATUS_PRESENT)
                return kel_fan_serv_board_type_comp(type) == 0 ? TRAY_LED_GOOD : TRAY_LED_FAULT;
            if (event == FAN_STATUS_NON_PRESENT) return -1;
            if (event == FAN_STATUS_FAULT) return TRAY_LED_FAULT;
            break;
        case FAN_STATUS_PRESENT:
            if (event == FAN_STATUS_NON_PRESENT) return TRAY_LED_OFF;
            if (event == FAN_STATUS_FAULT)
                return kel_fan_serv_board_type_comp(cached_type) == 0 ? TRAY_LED_FAULT : -1;
            break;
        case FAN_STATUS_FAULT:
            if (event == FAN_STATUS_NON_PRESENT) return TRAY_LED_OFF;
            if (event == FAN_STATUS_FAULT) return -1;
            break;
    }
    return -EINVAL;
}

void statuses_get(int32_t (&status)[KEL_FAN_MODULE_NUM]) {
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        int32_t type;
        kel_fan_serv_cache_module_cache_get(m, &status[m], &type);
    }
}

// Drives both fans of every occupied module; stops at the first failure.
int occupied_pwm_set(const int32_t (&status)[KEL_FAN_MODULE_NUM], int value) {
    int ret = 0;
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        if (status[m] == FAN_STATUS_NON_PRESENT) continue;
        ret = kel_fan_serv_fan_pwm_set(m, value);
        if (ret < 0) return ret;
    }
    return ret;
}

// The command is fixed at build time; its exit status tells us nothing we act on.
int ctrl_script_run(const char *action) {
    char cmd[kCmdMax];
    int n = snprintf(cmd, sizeof(cmd), "%s %s", kel_fan_serv_data[0].ctrl_script, action);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd)) {
        syslog(KEL_LOG_WARN, "Failed to compose %s %s\n",
               kel_fan_serv_data[0].ctrl_script, action);
        return -ENAMETOOLONG;
    }
    // The service runs on after the script returns: it must not keep this
    // thread's real-time priority, and must be stoppable with SIGTERM.
    kel_sys_serv_command_run(cmd);
    return 0;
}

}  // namespace

int kel_fan_serv_module_led_update(unsigned module, int event, int type) {
    int32_t status, cached_type;
    kel_fan_serv_cache_module_cache_get(module, &status, &cached_type);
    int value = tray_led_value(status, cached_type, event, type);
    if (value == -EINVAL) {
        syslog(KEL_LOG_WARN, "Error input different from cache.\n");
        return -EINVAL;
    }
    if (value < 0) return 0;
    return kel_fan_serv_fan_module_led_set(module, value);
}

int kel_fan_serv_panel_led_by_cache_get() {
    int32_t status[KEL_FAN_MODULE_NUM], type[KEL_FAN_MODULE_NUM];
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++)
        kel_fan_serv_cache_module_cache_get(m, &status[m], &type[m]);
    for (int m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (status[m] == FAN_STATUS_INIT) return PANEL_LED_OFF;
    for (int m = 0; m < KEL_FAN_MODULE_NUM; m++)
        if (status[m] != FAN_STATUS_PRESENT || kel_fan_serv_board_type_comp(type[m]) != 0)
            return PANEL_LED_FAILED;
    return PANEL_LED_NORMAL;
}

// Fans to 254 first, then the fan-control service takes over.
int kel_fan_serv_panel_led_speed_normal_change() {
    int32_t status[KEL_FAN_MODULE_NUM];
    statuses_get(status);
    int ret = kel_fan_serv_fan_panel_led_set(PANEL_LED_NORMAL);
    if (ret < 0) return ret;
    ret = occupied_pwm_set(status, KEL_FAN_PWM_NORMAL);
    if (ret < 0) return ret;
    ctrl_script_run("start");
    return ret;
}

// The fan-control service is stopped first, so that it cannot undo the full drive.
int kel_fan_serv_panel_led_speed_failed_change() {
    int32_t status[KEL_FAN_MODULE_NUM];
    statuses_get(status);
    int ret = kel_fan_serv_fan_panel_led_set(PANEL_LED_FAILED);
    if (ret < 0) return ret;
    ctrl_script_run("stop");
    return occupied_pwm_set(status, KEL_FAN_PWM_FULL);
}

int kel_fan_serv_cache_airflow_module_panel_led_update(unsigned module, int event, int type) {
    int ret = kel_fan_serv_module_led_update(module, event, type);
    if (ret < 0) return ret;
    int before = kel_fan_serv_panel_led_by_cache_get();
    kel_fan_serv_cache_update(module, event, type);
    int after = kel_fan_serv_panel_led_by_cache_get();
    if (after == before) return ret;
    if (after == PANEL_LED_NORMAL) return kel_fan_serv_panel_led_speed_normal_change();
    return kel_fan_serv_panel_led_speed_failed_change();
}
