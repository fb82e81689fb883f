#include "kel_fan_serv_init.h"

#include <errno.h>
#include <syslog.h>

#include "kel_board_types.h"
#include "kel_fan_serv_data.h"
#include "kel_fan_serv_led.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_msq.h"

namespace {

// Fault mask and PWM mode values written at start-up.
constexpr int kFaultMaskOn = 1;
constexpr int kPwmManual = 1;  // the hwmon convention

}  // namespace

// The poll thread is still waiting, so the lock is uncontended. A module's status
// and count are set before its type is known.
int kel_fan_serv_cache_init() {
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        kel_fan_serv_cache_update(m, FAN_STATUS_INIT, -1);
        kel_fan_serv_cache_module_cache_retry_set(m, 0);
        int type = kel_board_fan_type(kel_board_type);
        if (type < 0) {
            syslog(KEL_LOG_WARN, "Can't identify board_type.\n");
            return -EINVAL;
        }
        kel_fan_serv_cache_update(m, FAN_STATUS_INIT, type);
    }
    return 0;
}

int kel_fan_serv_file_path_rename() {
    int ret = 0;
    for (int r = 0; r < KEL_FAN_NUM; r++) {
        kel_fan_serv_item &row = kel_fan_serv_data[r];
        const char *dir =
            kel_fan_serv_data[r < KEL_FAN_CTRL_FIRST_ROW ? 0 : KEL_FAN_CTRL_FIRST_ROW].hwmon_dir;
        char *fields[] = {row.fault_attr, row.fault_mask_attr, row.pwm_attr, row.pwm_enable_attr,
                          row.input_attr};
        for (char *field : fields) {
            ret = kel_sys_serv_hwmon_path_find(dir, field, KEL_SYS_SERV_PATH_MAX);
            if (ret < 0) return ret;
        }
    }
    return ret;
}

int kel_fan_serv_mask_init() {
    for (unsigned fan = 0; fan < KEL_FAN_NUM; fan++) {
        int ret = kel_fan_serv_fan_mask_set(fan, kFaultMaskOn);
        if (ret < 0) return ret;
    }
    return 0;
}

// Manual control at full duty until the fan-control service takes over.
int kel_fan_serv_pwm_init() {
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        int ret = kel_fan_serv_fan_pwm_enable_set(m, kPwmManual);
        if (ret < 0) return ret;
        ret = kel_fan_serv_fan_pwm_set(m, KEL_FAN_PWM_FULL);
        if (ret < 0) return ret;
    }
    return 0;
}

int kel_fan_serv_init(const char *msq_name, mqd_t *mqd) {
    int32_t board_type = 0;
    int ret = kel_fan_serv_fan_board_type_get(&board_type);
    if (ret < 0) return ret;
    kel_board_type = board_type;
    if ((ret = kel_fan_serv_cache_init()) < 0) return ret;
    if ((ret = kel_fan_serv_file_path_rename()) < 0) return ret;
    if ((ret = kel_fan_serv_mask_init()) < 0) return ret;
    mqd_t q;
    if ((ret = kel_sys_serv_msq_open(msq_name, &q)) < 0) return ret;
    if ((ret = kel_fan_serv_pwm_init()) < 0 || (ret = kel_fan_serv_mutex_init()) < 0) {
        mq_close(q);  // the thread ends; nobody will read it
        return ret;
    }
    *mqd = q;
    // Everything above must be visible to the poll thread before it starts polling.
    kel_fan_init_done.store(1, std::memory_order_release);
    return 0;
}
