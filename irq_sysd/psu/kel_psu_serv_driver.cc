// PSU driver instantiation through new_device, attribute path resolution under
// the instance's hwmon directory, and model identification.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "kel_board_paths.h"
#include "kel_psu_serv.h"
#include "kel_sys_serv_log.h"

namespace {

// The whole buffer goes to new_device: the text, its NUL and the NUL padding.
constexpr size_t kNewDeviceBuf = 64;

int hwmon_resolve(unsigned index, char *field) {
    return kel_sys_serv_hwmon_path_find(kel_psu_serv_data[index].hwmon_path, field,
                                        KEL_SYS_SERV_PATH_MAX);
}

}  // namespace

int kel_psu_serv_driver_init() {
    int32_t word = 0;
    int ret = kel_psu_serv_power_status_get(&word);
    if (ret < 0) return ret;
    kel_psu_serv_events_at_start(word);
    for (int i = 0; i < PSU_NUM; i++) {
        if (kel_psu_serv_bit_set(word, kel_psu_serv_data[i].power_fail_bit)) continue;
        ret = kel_psu_serv_driver_plugin(i);
        if (ret < 0) return ret;
    }
    return ret;
}

int kel_psu_serv_driver_plugin(int index) {
    const kel_psu_serv_item &row = kel_psu_serv_data[index];
    // An instance left by an earlier run is used as it is.
    if (kel_sys_serv_file_exist(row.hwmon_path) == 1) {
        char buf[kNewDeviceBuf] = {};
        snprintf(buf, sizeof(buf), "%s %d", kel_psu_serv_data[0].driver_name, row.i2c_addr);
        int ret = kel_sys_serv_buf_write(kel_psu_serv_data[0].new_device_path, buf,
                                         static_cast<int32_t>(sizeof(buf)));
        if (ret < 0) return ret;
    }
    kel_psu_driver_init[index] = 1;
    return kel_psu_serv_file_path_rename(static_cast<unsigned>(index));
}

int kel_psu_serv_file_path_rename(unsigned index) {
    kel_psu_serv_item &row = kel_psu_serv_data[index];
    int ret = 0;
    if (kel_psu_driver_init[index]) {
        for (int item = 0; item < PSU_ITEM_NUM; item++) {
            ret = hwmon_resolve(index, row.item_path[item]);
            if (ret < 0) return ret;
        }
    }
    if (kel_psu_driver_init[index] == 1) {
        ret = hwmon_resolve(index, row.type_path);
        if (ret < 0) return ret;
    }
    return ret;
}

int kel_psu_serv_type_get(int index, int32_t *type) {
    char buf[PSU_MODEL_BUF] = {};
    int ret = kel_sys_serv_char_read(kel_psu_serv_data[index].type_path, buf);
    if (ret < 0) return ret;
    // Only the model's own characters count: a newline or suffix may follow.
    for (int code = 0; code < PSU_MODEL_NUM; code++) {
        const char *model = KEL_PSU_MODELS[code];
        if (strncmp(buf, model, strlen(model)) == 0) {
            *type = code;
            return 0;
        }
    }
    syslog(KEL_LOG_WARN, "[%s] can't find type data", __func__);
    return -EINVAL;
}

int kel_psu_serv_board_type_get(int32_t *board_type) {
    return kel_sys_serv_hex_read(KEL_BRD_TYPE, board_type);
}

int kel_psu_serv_board_type_comp(int32_t type) {
    return type == kel_psu_board_type ? 0 : -EINVAL;
}

void kel_psu_serv_type_log(unsigned index, int32_t type) {
    if (kel_psu_serv_board_type_comp(type) != 0)
        syslog(KEL_LOG_WARN, "The psu %u type was wrong\n", index + 1);
}
