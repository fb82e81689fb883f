// The PSU service on an arbitrary record, on a board of plain files whose
// state the input chooses. Input: the record, a byte that may make its source
// ours (the queue name, PS1, PS2), then the board: the status word, the two
// models, the cached status and type of each PSU and the 20 item flags.
#include <mqueue.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <iterator>

#include "fuzz_board.h"
#include "fuzz_record.h"
#include "fuzz_syslog.h"
#include "kel_board_paths.h"
#include "kel_board_types.h"
#include "kel_psu_serv.h"
#include "kel_serv_msg.h"

namespace {

// The service thread's argument: the poll thread puts this very pointer in `source`.
const char kQueue[] = "/sys_psu_mq";
const char *const kOurs[] = {kQueue, KEL_SERV_SRC_PS1, KEL_SERV_SRC_PS2};
constexpr int kModelChoices = PSU_MODEL_NUM + 1;  // the last is no known model

char hwmon_dir[PSU_NUM][KEL_SYS_SERV_PATH_MAX * 2];

void model_put(int psu, int choice) {
    char path[sizeof(hwmon_dir[0]) + 16];
    snprintf(path, sizeof(path), "%s/%s", hwmon_dir[psu], KEL_PSU_MODEL_ATTR);
    char text[PSU_MODEL_BUF];
    snprintf(text, sizeof(text), "%s\n", choice < PSU_MODEL_NUM ? KEL_PSU_MODELS[choice] : "?");
    fuzz_board_update(path, text);
}

void board_make() {
    fuzz_board_put(KEL_PSU_EN_STATUS_FLD, "0\n");
    fuzz_board_put(KEL_BRD_TYPE, "0\n");
    fuzz_board_put(KEL_POWER_LED, "0\n");
    fuzz_board_put(KEL_PSU_NEW_DEVICE, "");
    for (int psu = 0; psu < PSU_NUM; psu++) {
        snprintf(hwmon_dir[psu], sizeof(hwmon_dir[psu]), "%s/hwmon2", KEL_PSU_HWMON[psu]);
        model_put(psu, 0);
        for (const char *item : KEL_PSU_ITEM_NAMES) {
            char path[sizeof(hwmon_dir[0]) + 32];
            snprintf(path, sizeof(path), "%s/%s", hwmon_dir[psu], item);
            fuzz_board_put(path, "0\n");
        }
    }
}

// The board state of one input; missing bytes count as 0.
void state_set(const uint8_t *b, size_t n) {
    uint8_t s[6] = {};
    for (size_t i = 0; i < n && i < sizeof(s); i++) s[i] = b[i];
    fuzz_board_put_hex(KEL_PSU_EN_STATUS_FLD, s[0]);
    model_put(0, (s[1] & 0x0f) % kModelChoices);
    model_put(1, (s[1] >> 4) % kModelChoices);
    kel_psu_serv_cache_init();
    for (unsigned psu = 0; psu < PSU_NUM; psu++)
        kel_psu_serv_cache_update(psu, (s[2] >> (2 * psu)) & 3, (s[2] >> (4 + 2 * psu)) & 3);
    uint32_t items = s[3] | s[4] << 8 | s[5] << 16;
    for (unsigned pos = 0; pos < PSU_POS_NUM; pos++)
        kel_psu_serv_intr_cache_update(pos / PSU_ITEM_NUM, pos % PSU_ITEM_NUM, (items >> pos) & 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_board_require_sandbox("fuzz_psu_msg");
    board_make();
    fuzz_board_queue(kQueue, KEL_SERV_MSG_SIZE);
    mqd_t mqd;
    if (kel_psu_serv_init(kQueue, &mqd) < 0) {
        fprintf(stderr, "fuzz_psu_msg: the PSU service did not start\n");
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
    kel_psu_serv_msg_handle(msg, kQueue);
    fuzz_record_check_foreign(msg, kOurs, std::size(kOurs), kQueue);
    return 0;
}
