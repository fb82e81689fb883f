// Single-byte access to the QSFP modules' SFF-8636 management interface over
// i2c-dev, and the set-up operations built on it. Used by the main thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint8_t kel_xcvr_addr = 0x50;

// An item's value is (byte >> shift) & ((1 << bits) - 1); upper-window bytes
// (reg 128 and above) are read after selecting page.
struct kel_xcvr_data_item {
    uint16_t page;
    uint16_t reg;
    uint8_t shift;
    uint8_t bits;
};

inline constexpr int32_t XCVR_DATA_NOT_READY = 0;
inline constexpr int32_t XCVR_PAGE_SELECT = 1;
inline constexpr int32_t XCVR_INIT_COMPLETE = 2;
inline constexpr int32_t XCVR_EXT_IDENTIFIER = 3;
inline constexpr int32_t XCVR_POWER_CTRL = 4;

extern const kel_xcvr_data_item kel_xcvr_data_list[];
extern const int kel_xcvr_data_list_num;

// Power-control byte 93 values.
inline constexpr uint8_t XCVR_POWER_MIN = 0x07;       // override, low power, class 5-7 enable
inline constexpr uint8_t XCVR_POWER_MAX = 0x01;       // override: high power, classes 2-4
inline constexpr uint8_t XCVR_POWER_MAX_HIGH = 0x05;  // override, class 5-7 enable

// Stores the descriptor, -1 on failure.
int kel_xcvr_i2c_open(uint8_t bus, int *fd);
int kel_xcvr_i2c_read(uint8_t bus, uint8_t addr, uint16_t reg, uint8_t *byte);
int kel_xcvr_i2c_write(uint8_t bus, uint8_t addr, uint16_t reg, uint8_t value);

int kel_xcvr_read(uint8_t bus, uint8_t addr, int32_t index, uint8_t *value);

// The largest I2C block transfer: SMBus caps a block at 32 bytes.
inline constexpr size_t XCVR_BLOCK_MAX = 32;
// Reads len bytes from reg on, for the inventory and diagnostics: I2C block
// reads of up to 32 bytes where the adapter has them (asked once per bus with
// I2C_FUNCS), byte reads otherwise; one open for the whole region. A short
// block is -EIO. 0 or a negated errno; *failed_at gets the first byte of the
// transfer that failed. The set-up never uses it: its accesses stay byte by byte.
int kel_xcvr_i2c_read_region(uint8_t bus, uint8_t addr, uint8_t reg, uint8_t *buf, size_t len,
                             uint8_t *failed_at);
// Whether the bus's adapter was found to do I2C block reads (false before the first region read).
bool kel_xcvr_i2c_block_capable(uint8_t bus);
// The module's 13 mask writes, stopping at the first failure.
int kel_xcvr_intr_mask(uint8_t bus, uint8_t addr);
// Power class 1..7 from the extended identifier (byte 129).
void kel_xcvr_check_power_class(uint8_t ext_id, uint8_t *power_class);
// flag not 0: classes 2 to 4 (0x01); 0: classes 5 to 7 (0x05).
int kel_xcvr_max_power_class(uint8_t bus, uint8_t addr, uint8_t flag);
int kel_xcvr_min_power_class(uint8_t bus, uint8_t addr);
