#include "kel_xcvr_polld.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "kel_sys_serv_common.h"
#include "kel_sys_serv_log.h"
#include "kel_xcvr_diag.h"
#include "kel_xcvr_guard.h"
#include "kel_xcvr_servd.h"

uint32_t kel_xcvr_present_cache_bmap = 0xffffffff;
uint32_t kel_xcvr_modsel_cache_bmap = 0xffffffff;
uint32_t kel_xcvr_reset_cache_bmap = 0;
uint32_t kel_xcvr_intr_msk_cache_bmap = 0;
uint32_t kel_xcvr_init_done_cache_bmap = 0;
uint32_t kel_xcvr_lpmode_cache_bmap = 0;
uint32_t kel_xcvr_intr_held_cache_bmap = 0;

constinit kel_mutex kel_xcvr_data_lock;
pthread_t polld_tid;

namespace {

constexpr uint32_t kGroupMask = 0xff;

uint32_t *cache_of(uint32_t sel) REQUIRES(kel_xcvr_data_lock) {
    switch (sel) {
        case XCVR_PRESENT:
            return &kel_xcvr_present_cache_bmap;
        case XCVR_MODSEL:
            return &kel_xcvr_modsel_cache_bmap;
        case XCVR_RESET:
            return &kel_xcvr_reset_cache_bmap;
        case XCVR_INTR_MSK:
            return &kel_xcvr_intr_msk_cache_bmap;
        case XCVR_INIT_DONE:
            return &kel_xcvr_init_done_cache_bmap;
        case XCVR_LPMODE:
            return &kel_xcvr_lpmode_cache_bmap;
        case XCVR_INTR_HELD:
            return &kel_xcvr_intr_held_cache_bmap;
        default:
            return nullptr;
    }
}

// Caches whose changes go to a CPLD attribute first.
bool mirrors_attribute(uint32_t sel) {
    return sel == XCVR_MODSEL || sel == XCVR_RESET || sel == XCVR_INTR_MSK || sel == XCVR_LPMODE;
}

const char *pin_path(const xcvrirq_entry &row, uint32_t sel) {
    switch (sel) {
        case XCVR_PRESENT:
            return row.present;
        case XCVR_MODSEL:
            return row.modsel;
        case XCVR_RESET:
            return row.rst;
        case XCVR_INTR_MSK:
            return row.irq_msk;
        case XCVR_IRQ_STATUS:
            return row.irq_status;
        case XCVR_LPMODE:
            return row.lpmode;
        default:
            return nullptr;
    }
}

// Writes the byte of bmap to every group leader whose bits in changed are not
// all 0. The skip comes first, so nothing to write succeeds for any selector.
int pin_walk(uint32_t sel, uint32_t bmap, uint32_t changed) REQUIRES(kel_xcvr_data_lock) {
    for (int i = 0; i < xcvrirq_data_num; i++) {
        const xcvrirq_entry &row = xcvrirq_data[i];
        if (row.present == nullptr) continue;
        int shift = row.port - 1;
        if (((changed >> shift) & kGroupMask) == 0) continue;
        const char *path = pin_path(row, sel);
        if (path == nullptr) return -EOPNOTSUPP;
        int ret = kel_xcvr_pin_write(path, static_cast<uint8_t>((bmap >> shift) & kGroupMask));
        if (ret < 0) return ret;
    }
    return 0;
}

// The four present attributes as one bitmap; 1 = empty cage.
int presence_scan(uint32_t *present) {
    uint32_t n = 0;
    for (int i = 0; i < xcvrirq_data_num; i++) {
        const xcvrirq_entry &row = xcvrirq_data[i];
        if (row.present == nullptr) continue;
        int32_t value = 0;
        int ret = kel_sys_serv_hex_read(row.present, &value);
        if (ret < 0) return ret;
        // Only the group's own byte: a wider value must not spill into the next group.
        n |= (static_cast<uint32_t>(value) & kGroupMask) << (row.port - 1);
    }
    *present = n;
    return 0;
}

// Releases and selects inserted modules, holds emptied cages in reset and
// deselects them, in one critical section. An emptied cage whose module was
// left masked for interrupting idly is let through again, for the next module;
// so is a port left masked whose retry is due, handled then as any done port.
// *recovered gets the ports found quiet after their retry, *moved those whose
// presence or held state changed.
int presence_apply(uint32_t now, uint32_t *recovered, uint32_t *moved)
    EXCLUDES(kel_xcvr_data_lock) {
    kel_xcvr_data_lock.lock();
    uint32_t present, rst, modsel, done, msk, held;
    kel_xcvr_data_read(XCVR_PRESENT, &present);
    kel_xcvr_data_read(XCVR_RESET, &rst);
    kel_xcvr_data_read(XCVR_MODSEL, &modsel);
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    kel_xcvr_data_read(XCVR_INTR_MSK, &msk);
    kel_xcvr_data_read(XCVR_INTR_HELD, &held);
    uint32_t changed = present ^ now;
    uint32_t removed = changed & now;
    int64_t t = kel_xcvr_now_s();
    uint32_t due = kel_xcvr_held_due(held & ~removed, t);
    int ret = 0;
    if (changed != 0 || due != 0) {
        uint32_t inserted = changed & ~now;
        uint32_t new_rst = (rst | inserted) & ~removed;
        uint32_t new_modsel = (modsel & ~inserted) | removed;
        uint32_t new_msk = msk | (removed & held) | due;
        ret = kel_xcvr_pin_bmap_modify(XCVR_RESET, new_rst, rst);
        if (ret == 0) ret = kel_xcvr_pin_bmap_modify(XCVR_MODSEL, new_modsel, modsel);
        if (ret == 0) ret = kel_xcvr_pin_bmap_modify(XCVR_INTR_MSK, new_msk, msk);
        if (ret == 0) {
            kel_xcvr_data_write(XCVR_PRESENT, now);
            kel_xcvr_data_write(XCVR_RESET, new_rst);
            kel_xcvr_data_write(XCVR_MODSEL, new_modsel);
            kel_xcvr_data_write(XCVR_INIT_DONE, done & ~removed);
            kel_xcvr_data_write(XCVR_INTR_MSK, new_msk);
            kel_xcvr_data_write(XCVR_INTR_HELD, held & ~removed & ~due);
            kel_xcvr_held_forget(removed);
            kel_xcvr_not_ready_forget(removed);
            held &= ~removed & ~due;
            *moved = changed | due;
        }
    }
    *recovered = kel_xcvr_trial_passed(held, t);
    kel_xcvr_data_lock.unlock();
    return ret;
}

void recovered_log(uint32_t ports) {
    for (int i = 0; i < xcvrirq_data_num; i++)
        if ((ports & (1u << i)) != 0)
            syslog(KEL_LOG_WARN, "Port %d transceiver interrupts normally again\n",
                   xcvrirq_data[i].port);
}

}  // namespace

int kel_xcvr_mutex_init() {
    return kel_xcvr_data_lock.reinit();
}

void kel_xcvr_data_read(uint32_t sel, uint32_t *bmap) {
    const uint32_t *cache = cache_of(sel);
    *bmap = cache != nullptr ? *cache : 0;
}

void kel_xcvr_data_write(uint32_t sel, uint32_t bmap) {
    uint32_t *cache = cache_of(sel);
    if (cache != nullptr) *cache = bmap;
}

int kel_xcvr_data_update(uint32_t sel, uint32_t bits, int32_t flag) {
    kel_xcvr_data_lock.lock();
    uint32_t cur;
    kel_xcvr_data_read(sel, &cur);
    uint32_t next = cur;
    kel_xcvr_bmap_modify(&next, bits, flag);
    int ret = mirrors_attribute(sel) ? kel_xcvr_pin_bmap_modify(sel, next, cur) : 0;
    if (ret == 0) kel_xcvr_data_write(sel, next);
    kel_xcvr_data_lock.unlock();
    return ret;
}

int kel_xcvr_pin_write(const char *path, uint8_t value) {
    char text[3] = {};
    snprintf(text, sizeof(text), "%x", value);
    return kel_sys_serv_buf_write(path, text, sizeof(text));
}

int kel_xcvr_pin_bmap_write(uint32_t sel, uint32_t bmap) {
    return pin_walk(sel, bmap, 0xffffffff);
}

int kel_xcvr_pin_bmap_modify(uint32_t sel, uint32_t new_bmap, uint32_t old_bmap) {
    return pin_walk(sel, new_bmap, new_bmap ^ old_bmap);
}

void *kel_xcvr_polld(void *) {
    int ret;
    for (;;) {
        uint32_t now = 0;
        if ((ret = presence_scan(&now)) < 0) break;
        uint32_t recovered = 0, moved = 0;
        if ((ret = presence_apply(now, &recovered, &moved)) < 0) break;
        recovered_log(recovered);
        // The main thread publishes what changed.
        if (moved != 0) kel_xcvr_diag_wake();
        sleep(1);
    }
    syslog(KEL_LOG_DEBUG, "Quit thread from %s function (%s)\n", "kel_xcvr_polld", strerror(-ret));
    return nullptr;
}
