// The transceiver main thread's handling of an arbitrary 8-byte record, every
// port set up already (so that none takes the 500 ms wait of a new module).
// Input: the record, then up to four 32-bit words for the modsel, reset,
// interrupt-mask and held caches. The cages' I2C nodes are plain files, so
// every module access fails and the ports are reset.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_board.h"
#include "kel_board_paths.h"
#include "kel_xcvr_polld.h"
#include "kel_xcvr_servd.h"

namespace {

constexpr unsigned kFirstBus = 10, kLastBus = 41;

void board_make() {
    for (int i = 0; i < xcvrirq_data_num; i++) {
        const xcvrirq_entry &row = xcvrirq_data[i];
        if (row.present == nullptr) continue;
        const char *attrs[] = {row.present, row.irq_status, row.irq_msk,
                               row.modsel,  row.rst,        row.lpmode};
        for (const char *attr : attrs) fuzz_board_put(attr, "0\n");
    }
    // A node copied from the host's /dev would reach a real bus: replaced by a file.
    for (unsigned bus = kFirstBus; bus <= kLastBus; bus++) {
        char path[32];
        snprintf(path, sizeof(path), KEL_I2C_DEV_FMT, bus);
        struct stat st;
        if (lstat(path, &st) == 0 && unlink(path) < 0) {
            perror(path);
            exit(1);
        }
        fuzz_board_put(path, "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_board_require_sandbox("fuzz_xcvr_event");
    board_make();
    if (kel_xcvr_mutex_init() < 0) exit(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kel_xcvr_msg msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(&msg, data, size < sizeof(msg) ? size : sizeof(msg));
    uint32_t words[4] = {0xffffffff, 0, 0xffffffff, 0};
    if (size > sizeof(msg)) {
        size_t n = size - sizeof(msg);
        memcpy(words, data + sizeof(msg), n < sizeof(words) ? n : sizeof(words));
    }
    kel_xcvr_data_lock.lock();
    kel_xcvr_data_write(XCVR_INIT_DONE, 0xffffffff);
    kel_xcvr_data_write(XCVR_MODSEL, words[0]);
    kel_xcvr_data_write(XCVR_RESET, words[1]);
    kel_xcvr_data_write(XCVR_INTR_MSK, words[2]);
    kel_xcvr_data_write(XCVR_INTR_HELD, words[3]);
    kel_xcvr_data_lock.unlock();
    kel_xcvr_event_handle(msg.bmap);
    return 0;
}
