// The port caches with their accessors, the CPLD port-pin writes and the
// presence poll thread of kel_xcvr_servd.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "kel_sys_serv_mutex.h"

// Selector codes of the caches and of the group attributes they mirror.
inline constexpr uint32_t XCVR_PRESENT = 0;     // present (read); 1 = empty cage
inline constexpr uint32_t XCVR_MODSEL = 1;      // modsel; 0 selects the module
inline constexpr uint32_t XCVR_RESET = 2;       // rst; 0 holds the module in reset
inline constexpr uint32_t XCVR_INTR_MSK = 3;    // irq_msk; 0 masks the port
inline constexpr uint32_t XCVR_IRQ_STATUS = 4;  // irq_status (read), no cache
inline constexpr uint32_t XCVR_INIT_DONE = 5;   // no attribute; 1 = module set up
inline constexpr uint32_t XCVR_LPMODE = 6;      // lpmode; 1 asserts low-power mode
inline constexpr uint32_t XCVR_INTR_HELD = 7;   // no attribute; 1 = left masked, interrupts idly

// Guards the caches and the CPLD writes that mirror them. Never held across
// I2C access, a sleep, a queue operation or an acpid wait.
extern kel_mutex kel_xcvr_data_lock;

extern uint32_t kel_xcvr_present_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern uint32_t kel_xcvr_modsel_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern uint32_t kel_xcvr_reset_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern uint32_t kel_xcvr_intr_msk_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern uint32_t kel_xcvr_init_done_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern uint32_t kel_xcvr_lpmode_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern uint32_t kel_xcvr_intr_held_cache_bmap GUARDED_BY(kel_xcvr_data_lock);
extern pthread_t polld_tid;

int kel_xcvr_mutex_init() EXCLUDES(kel_xcvr_data_lock);
// A selector without cache reads 0 and stores nothing.
void kel_xcvr_data_read(uint32_t sel, uint32_t *bmap) REQUIRES(kel_xcvr_data_lock);
void kel_xcvr_data_write(uint32_t sel, uint32_t bmap) REQUIRES(kel_xcvr_data_lock);
// One cache update in one critical section: sets (flag not 0) or clears the bits,
// writes the attribute groups that change, stores the cache only if they were written.
int kel_xcvr_data_update(uint32_t sel, uint32_t bits, int32_t flag) EXCLUDES(kel_xcvr_data_lock);

// Writes "%x" of value as exactly 3 bytes, NUL filled.
int kel_xcvr_pin_write(const char *path, uint8_t value);
// Writes the four groups of bmap, in the order of ports 1, 9, 17, 25. -95 for a
// selector without attribute; the walk stops at the first failure.
int kel_xcvr_pin_bmap_write(uint32_t sel, uint32_t bmap) REQUIRES(kel_xcvr_data_lock);
// As kel_xcvr_pin_bmap_write, but only the groups in which new and old differ.
int kel_xcvr_pin_bmap_modify(uint32_t sel, uint32_t new_bmap, uint32_t old_bmap)
    REQUIRES(kel_xcvr_data_lock);

// Reads the present attributes once a second and releases, selects, resets and
// deselects the cages that changed. Ends only after a failure.
void *kel_xcvr_polld(void *unused);
