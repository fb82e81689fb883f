// The fan service on an arbitrary record, on a board of plain files whose
// state the input chooses. Input: the record, a byte that may make its source
// ours (the queue name, FAN), then the board: the cached status and type of
// each module, and which fans report a fault and which the stalled speed.
#include <mqueue.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <iterator>

#include "fuzz_board.h"
#include "fuzz_record.h"
#include "fuzz_syslog.h"
#include "kel_board_paths.h"
#include "kel_fan_serv_data.h"
#include "kel_fan_serv_init.h"
#include "kel_fan_servd.h"

namespace {

const char kQueue[] = "/sys_fan_alert_mq";
const char *const kOurs[] = {kQueue, KEL_SERV_SRC_FAN};
constexpr int kStatusNum = FAN_STATUS_FAULT + 1;
constexpr int kStalledRpm = 480;
constexpr int kRunningRpm = 9600;

void controller_make(const char *hwmon) {
    const char *attrs[] = {"fan%d_fault", "fan%d_fault_mask", "pwm%d", "pwm%d_enable",
                           "fan%d_input"};
    for (int fan = 1; fan <= KEL_FAN_CTRL_FIRST_ROW; fan++) {
        for (const char *attr : attrs) {
            char name[32], path[KEL_SYS_SERV_PATH_MAX * 2];
            snprintf(name, sizeof(name), attr, fan);
            snprintf(path, sizeof(path), "%s/hwmon1/%s", hwmon, name);
            fuzz_board_put(path, "0\n");
        }
    }
}

// Board type 0 calls for airflow type 1, which every tray has.
void board_make() {
    fuzz_board_put(KEL_BRD_TYPE, "0\n");
    fuzz_board_put(KEL_FAN_TRAY_PRESENT, "0\n");
    fuzz_board_put(KEL_FAN_LED, "0\n");
    for (int m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        fuzz_board_put(KEL_FAN_TRAY_LEDS[m], "0\n");
        fuzz_board_put(KEL_FAN_TYPES[m], "1\n");
    }
    controller_make(KEL_FAN_CTRL1_HWMON);
    controller_make(KEL_FAN_CTRL2_HWMON);
    fuzz_board_script(KEL_FAN_CTRL_SCRIPT);
}

// The board state of one input; missing bytes count as 0.
void state_set(const uint8_t *b, size_t n) {
    uint8_t s[KEL_FAN_MODULE_NUM + 4] = {};
    for (size_t i = 0; i < n && i < sizeof(s); i++) s[i] = b[i];
    for (unsigned m = 0; m < KEL_FAN_MODULE_NUM; m++) {
        kel_fan_serv_cache_update(m, (s[m] & 0x0f) % kStatusNum, (s[m] >> 4) & 1);
        kel_fan_serv_cache_module_cache_retry_set(m, 0);
    }
    unsigned fault = s[6] | s[7] << 8, stalled = s[8] | s[9] << 8;
    for (unsigned fan = 0; fan < KEL_FAN_NUM; fan++) {
        fuzz_board_put_dec(kel_fan_serv_data[fan].fault_attr, (fault >> fan) & 1);
        int rpm = (stalled >> fan) & 1 ? kStalledRpm : kRunningRpm;
        fuzz_board_put_dec(kel_fan_serv_data[fan].input_attr, rpm);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_board_require_sandbox("fuzz_fan_msg");
    board_make();
    fuzz_board_queue(kQueue, KEL_SERV_MSG_SIZE);
    mqd_t mqd;
    if (kel_fan_serv_init(kQueue, &mqd) != 0) {
        fprintf(stderr, "fuzz_fan_msg: the fan service did not start\n");
        exit(1);
    }
    mq_close(mqd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *rest;
    size_t rest_size;
    kel_serv_msg msg = fuzz_record(data, size, kOurs, std::size(kOurs), &rest, &rest_size);
    state_set(rest, rest_size);
    fuzz_syslog_clear();
    kel_fan_serv_msg_handle(msg, kQueue);
    fuzz_record_check_foreign(msg, kOurs, std::size(kOurs), kQueue);
    return 0;
}
