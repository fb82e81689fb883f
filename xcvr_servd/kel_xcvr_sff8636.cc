#include "kel_xcvr_sff8636.h"

#include <math.h>
#include <stdio.h>

namespace {

// Offsets into the regions read.
constexpr int kInvDiagType = 220 - 128;
constexpr int kDiagTemp = 22 - 3;
constexpr int kDiagVcc = 26 - 3;
constexpr int kDiagRx = 34 - 3;
constexpr int kDiagBias = 42 - 3;
constexpr int kDiagTx = 50 - 3;
constexpr int kThrTemp = 128 - 128;
constexpr int kThrVcc = 144 - 128;
constexpr int kThrRx = 176 - 128;
constexpr int kThrBias = 184 - 128;
constexpr int kThrTx = 192 - 128;

// Units of the raw words.
constexpr double kTempLsb = 1.0 / 256.0;  // degrees C, signed
constexpr double kVccLsb = 100e-6;        // volts
constexpr double kPowerLsb = 0.1e-6;      // watts
constexpr double kBiasLsb = 2e-6;         // amperes

uint16_t word(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

double temperature(const uint8_t *p) {
    return static_cast<int16_t>(word(p)) * kTempLsb;
}

uint8_t sum(const uint8_t *p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return static_cast<uint8_t>(s);
}

// Per byte of the flags 3-14, bit 7 first; "" for a bit not named.
const char *const kFlagNames[XCVR_FLAG_BYTES][8] = {
    // 3: Tx LOS 4..1, Rx LOS 4..1
    {"tx4_los", "tx3_los", "tx2_los", "tx1_los", "rx4_los", "rx3_los", "rx2_los", "rx1_los"},
    // 4: Tx adaptive equalisation fault 4..1, Tx fault 4..1
    {"tx4_adapt_eq_fault", "tx3_adapt_eq_fault", "tx2_adapt_eq_fault", "tx1_adapt_eq_fault",
     "tx4_fault", "tx3_fault", "tx2_fault", "tx1_fault"},
    // 5: Tx CDR LOL 4..1, Rx CDR LOL 4..1
    {"tx4_lol", "tx3_lol", "tx2_lol", "tx1_lol", "rx4_lol", "rx3_lol", "rx2_lol", "rx1_lol"},
    // 6: temperature, TC readiness, initialisation complete
    {"temperature_high_alarm", "temperature_low_alarm", "temperature_high_warning",
     "temperature_low_warning", "", "", "tc_readiness", "init_complete"},
    // 7: supply voltage
    {"supply_voltage_high_alarm", "supply_voltage_low_alarm", "supply_voltage_high_warning",
     "supply_voltage_low_warning", "", "", "", ""},
    // 8: vendor specific
    {"", "", "", "", "", "", "", ""},
    // 9-10: Rx power 1&2, 3&4
    {"rx1_power_high_alarm", "rx1_power_low_alarm", "rx1_power_high_warning",
     "rx1_power_low_warning", "rx2_power_high_alarm", "rx2_power_low_alarm",
     "rx2_power_high_warning", "rx2_power_low_warning"},
    {"rx3_power_high_alarm", "rx3_power_low_alarm", "rx3_power_high_warning",
     "rx3_power_low_warning", "rx4_power_high_alarm", "rx4_power_low_alarm",
     "rx4_power_high_warning", "rx4_power_low_warning"},
    // 11-12: Tx bias
    {"tx1_bias_high_alarm", "tx1_bias_low_alarm", "tx1_bias_high_warning", "tx1_bias_low_warning",
     "tx2_bias_high_alarm", "tx2_bias_low_alarm", "tx2_bias_high_warning",
     "tx2_bias_low_warning"},
    {"tx3_bias_high_alarm", "tx3_bias_low_alarm", "tx3_bias_high_warning", "tx3_bias_low_warning",
     "tx4_bias_high_alarm", "tx4_bias_low_alarm", "tx4_bias_high_warning",
     "tx4_bias_low_warning"},
    // 13-14: Tx power
    {"tx1_power_high_alarm", "tx1_power_low_alarm", "tx1_power_high_warning",
     "tx1_power_low_warning", "tx2_power_high_alarm", "tx2_power_low_alarm",
     "tx2_power_high_warning", "tx2_power_low_warning"},
    {"tx3_power_high_alarm", "tx3_power_low_alarm", "tx3_power_high_warning",
     "tx3_power_low_warning", "tx4_power_high_alarm", "tx4_power_low_alarm",
     "tx4_power_high_warning", "tx4_power_low_warning"},
};

void levels(const uint8_t *p, double lsb, bool is_signed, double *out) {
    for (int l = 0; l < XCVR_LEVELS; l++)
        out[l] = is_signed ? temperature(p + 2 * l) : word(p + 2 * l) * lsb;
}

}  // namespace

bool kel_xcvr_flat_mem(uint8_t status) {
    return (status & 0x04) != 0;
}

// Byte 220: bit 5 temperature, bit 4 supply voltage, bit 2 Tx power monitored;
// bit 3 only says how Rx power is measured (OMA or average).
bool kel_xcvr_monitors(const uint8_t *inv) {
    return (inv[kInvDiagType] & 0x34) != 0;
}

bool kel_xcvr_cc_base_ok(const uint8_t *inv) {
    return sum(inv, 191 - 128) == inv[191 - 128];
}

bool kel_xcvr_cc_ext_ok(const uint8_t *inv) {
    return sum(inv + (192 - 128), 223 - 192) == inv[223 - 128];
}

size_t kel_xcvr_text(const uint8_t *field, size_t len, char *out, size_t out_size) {
    while (len > 0 && (field[len - 1] == ' ' || field[len - 1] == 0)) len--;
    size_t n = 0;
    for (size_t i = 0; i < len && n + 5 <= out_size; i++) {
        uint8_t c = field[i];
        if (c == '\\') {
            out[n++] = '\\';
            out[n++] = '\\';
        } else if (c >= 0x20 && c <= 0x7e && c != '"') {
            out[n++] = static_cast<char>(c);
        } else {
            n += static_cast<size_t>(snprintf(out + n, out_size - n, "\\x%02X", c));
        }
    }
    if (out_size > 0) out[n < out_size ? n : out_size - 1] = '\0';
    return n;
}

void kel_xcvr_monitors_decode(const uint8_t *diag, bool monitored, kel_xcvr_monitor_values *out) {
    uint16_t raw_temp = word(diag + kDiagTemp);
    // A module without a sensor reads 0x0000 or 0xFFFF there.
    out->temperature_c = monitored && raw_temp != 0x0000 && raw_temp != 0xffff
                             ? temperature(diag + kDiagTemp)
                             : NAN;
    out->supply_v = monitored ? word(diag + kDiagVcc) * kVccLsb : NAN;
    for (int l = 0; l < XCVR_LANES; l++) {
        out->rx_power_w[l] = monitored ? word(diag + kDiagRx + 2 * l) * kPowerLsb : NAN;
        out->tx_bias_a[l] = monitored ? word(diag + kDiagBias + 2 * l) * kBiasLsb : NAN;
        out->tx_power_w[l] = monitored ? word(diag + kDiagTx + 2 * l) * kPowerLsb : NAN;
    }
}

void kel_xcvr_thresholds_decode(const uint8_t *page03, kel_xcvr_thresholds *out) {
    levels(page03 + kThrTemp, kTempLsb, true, out->temperature_c);
    levels(page03 + kThrVcc, kVccLsb, false, out->supply_v);
    levels(page03 + kThrRx, kPowerLsb, false, out->rx_power_w);
    levels(page03 + kThrBias, kBiasLsb, false, out->tx_bias_a);
    levels(page03 + kThrTx, kPowerLsb, false, out->tx_power_w);
}

const char *kel_xcvr_flag_name(int flag) {
    if (flag < 0 || flag >= XCVR_FLAGS) return nullptr;
    const char *name = kFlagNames[flag / 8][7 - flag % 8];
    return name[0] != '\0' ? name : nullptr;
}
