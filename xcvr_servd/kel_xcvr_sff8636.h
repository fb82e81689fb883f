// What the daemon makes of a module's SFF-8636 memory: the inventory of upper
// page 00h, the thresholds of page 03h and the monitors and latched flags of
// the lower page. Pure decoding of bytes already read; no I2C here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The regions read, as first byte and length.
inline constexpr uint8_t XCVR_ID_FIRST = 0;      // identifier, revision, status
inline constexpr size_t XCVR_ID_LEN = 3;
inline constexpr uint8_t XCVR_INV_FIRST = 128;   // upper page 00h 128-223
inline constexpr size_t XCVR_INV_LEN = 96;
inline constexpr uint8_t XCVR_THR_FIRST = 128;   // page 03h 128-199
inline constexpr size_t XCVR_THR_LEN = 72;
inline constexpr uint8_t XCVR_DIAG_FIRST = 3;    // latched flags 3-14, monitors 22-57
inline constexpr size_t XCVR_DIAG_LEN = 55;
inline constexpr uint8_t XCVR_THR_PAGE = 3;

inline constexpr int XCVR_LANES = 4;
// Latched flags of bytes 3-14, one bit each: 12 bytes of 8 bits.
inline constexpr int XCVR_FLAG_BYTES = 12;
inline constexpr int XCVR_FLAGS = XCVR_FLAG_BYTES * 8;

// Byte 2 bit 2: upper page 00h only, no page select.
bool kel_xcvr_flat_mem(uint8_t status);
// Byte 220 (inv[92]): temperature, supply voltage or Tx power monitored
// (bits 5, 4, 2; bit 3 is how Rx power is measured).
bool kel_xcvr_monitors(const uint8_t *inv);

// CC_BASE is the low byte of the sum of 128-190, stored at 191; CC_EXT of
// 192-222 at 223. inv holds bytes 128-223.
bool kel_xcvr_cc_base_ok(const uint8_t *inv);
bool kel_xcvr_cc_ext_ok(const uint8_t *inv);

// A string field of page 00h: trailing spaces and NULs cut, every byte outside
// 0x20-0x7e and the quote as \xHH and the backslash as \\, so that it is
// printable ASCII without a quote (in JSON its backslashes are doubled).
// out gets at most 4 * len + 1 bytes; returns the length written.
inline constexpr size_t XCVR_TEXT_MAX = 16;  // the longest string field
size_t kel_xcvr_text(const uint8_t *field, size_t len, char *out, size_t out_size);

// Monitors in base units. A value the module does not give is NaN.
struct kel_xcvr_monitor_values {
    double temperature_c;
    double supply_v;
    double rx_power_w[XCVR_LANES];
    double tx_bias_a[XCVR_LANES];
    double tx_power_w[XCVR_LANES];
};
// diag holds bytes 3-57; monitored: byte 220 said so.
void kel_xcvr_monitors_decode(const uint8_t *diag, bool monitored, kel_xcvr_monitor_values *out);

// Thresholds: high alarm, low alarm, high warning, low warning, each in base units.
inline constexpr int XCVR_LEVELS = 4;
struct kel_xcvr_thresholds {
    double temperature_c[XCVR_LEVELS];
    double supply_v[XCVR_LEVELS];
    double rx_power_w[XCVR_LEVELS];
    double tx_bias_a[XCVR_LEVELS];
    double tx_power_w[XCVR_LEVELS];
};
// page03 holds page 03h bytes 128-199.
void kel_xcvr_thresholds_decode(const uint8_t *page03, kel_xcvr_thresholds *out);

// The name of a latched flag, bit b (7..0) of byte 3 + k, or nullptr for a
// reserved or vendor bit that is not published by name.
const char *kel_xcvr_flag_name(int flag);
