// Decoding of module memory, against values worked out by hand from the
// SFF-8636 formulas. The monitor bytes are those of a QSFP28 100GBASE-SR4
// module as `ethtool -m` showed them (32.48 degrees C, 3.2961 V, 6.750 mA,
// 0.8234 mW out, 0.7890 mW in); the lanes differ so that a mix-up shows.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "kel_xcvr_sff8636.h"

namespace {

// Bytes 3-57 with the monitors at their offsets (byte n at diag[n - 3]).
struct Diag {
    uint8_t b[XCVR_DIAG_LEN] = {};
    void word(int n, uint16_t v) {
        b[n - 3] = static_cast<uint8_t>(v >> 8);
        b[n - 2] = static_cast<uint8_t>(v);
    }
};

TEST(XcvrSff8636, MonitorsInBaseUnits) {
    Diag d;
    d.word(22, 0x207b);  // 8315 / 256 = 32.48046875 C
    d.word(26, 0x80c1);  // 32961 * 100 uV = 3.2961 V
    d.word(34, 0x1ed2);  // 7890 * 0.1 uW = 0.789 mW
    d.word(36, 0x0000);  // a dark lane: 0 W
    d.word(38, 0xffff);  // 65535 * 0.1 uW = 6.5535 mW
    d.word(40, 0x0001);  // 0.1 uW
    d.word(42, 0x0d2f);  // 3375 * 2 uA = 6.750 mA
    d.word(44, 0x0001);  // 2 uA
    d.word(50, 0x202a);  // 8234 * 0.1 uW = 0.8234 mW
    kel_xcvr_monitor_values m;
    kel_xcvr_monitors_decode(d.b, true, &m);
    EXPECT_DOUBLE_EQ(m.temperature_c, 32.48046875);
    EXPECT_NEAR(m.supply_v, 3.2961, 1e-12);
    EXPECT_NEAR(m.rx_power_w[0], 0.789e-3, 1e-15);
    EXPECT_EQ(m.rx_power_w[1], 0.0);
    EXPECT_NEAR(m.rx_power_w[2], 6.5535e-3, 1e-15);
    EXPECT_NEAR(m.rx_power_w[3], 1e-7, 1e-18);
    EXPECT_NEAR(m.tx_bias_a[0], 6.75e-3, 1e-15);
    EXPECT_NEAR(m.tx_bias_a[1], 2e-6, 1e-18);
    EXPECT_NEAR(m.tx_power_w[0], 0.8234e-3, 1e-15);
}

TEST(XcvrSff8636, TemperatureIsSignedAndMissingSensorIsNotANumber) {
    const struct {
        uint16_t raw;
        double c;  // NAN: not monitored
    } cases[] = {{0xfb00, -5.0},        // -1280 / 256
                 {0xff80, -0.5},        // -128 / 256
                 {0x7fff, 127.99609375},  // 32767 / 256
                 {0x0000, NAN},
                 {0xffff, NAN}};
    for (const auto &c : cases) {
        Diag d;
        d.word(22, c.raw);
        kel_xcvr_monitor_values m;
        kel_xcvr_monitors_decode(d.b, true, &m);
        if (isnan(c.c)) {
            EXPECT_TRUE(isnan(m.temperature_c)) << c.raw;
        } else {
            EXPECT_DOUBLE_EQ(m.temperature_c, c.c) << c.raw;
        }
    }
    Diag d;
    d.word(22, 0x207b);
    kel_xcvr_monitor_values m;
    kel_xcvr_monitors_decode(d.b, false, &m);
    EXPECT_TRUE(isnan(m.temperature_c) && isnan(m.supply_v) && isnan(m.rx_power_w[0]));
}

// Byte 220 as SFF-8636 defines it: bit 5 temperature, bit 4 supply voltage,
// bit 3 the Rx power measurement type (0 OMA, 1 average), bit 2 Tx power.
TEST(XcvrSff8636, MonitoringTypeByte) {
    const struct {
        uint8_t b220;
        bool monitors;
    } cases[] = {{0x00, false}, {0x08, false},  // only the Rx type bit
                 {0x20, true},  {0x10, true}, {0x04, true}, {0x3c, true}};
    for (const auto &c : cases) {
        uint8_t inv[XCVR_INV_LEN] = {};
        inv[220 - 128] = c.b220;
        EXPECT_EQ(kel_xcvr_monitors(inv), c.monitors) << int(c.b220);
    }
}

TEST(XcvrSff8636, ThresholdsOfPage03) {
    uint8_t p[XCVR_THR_LEN] = {};
    auto word = [&](int n, uint16_t v) {
        p[n - 128] = static_cast<uint8_t>(v >> 8);
        p[n - 127] = static_cast<uint8_t>(v);
    };
    // Temperature 75, -5, 70, 0 C; Vcc 3.63, 2.97, 3.465, 3.135 V.
    word(128, 0x4b00), word(130, 0xfb00), word(132, 0x4600), word(134, 0x0000);
    word(144, 36300), word(146, 29700), word(148, 34650), word(150, 31350);
    // Rx power 3.4 dBm = 2.1878 mW as 21878; Tx bias 10 mA = 5000 * 2 uA.
    word(176, 21878), word(184, 5000), word(192, 21878), word(198, 1445);
    kel_xcvr_thresholds t;
    kel_xcvr_thresholds_decode(p, &t);
    EXPECT_DOUBLE_EQ(t.temperature_c[0], 75.0);
    EXPECT_DOUBLE_EQ(t.temperature_c[1], -5.0);
    EXPECT_DOUBLE_EQ(t.temperature_c[2], 70.0);
    EXPECT_DOUBLE_EQ(t.temperature_c[3], 0.0);
    EXPECT_NEAR(t.supply_v[0], 3.63, 1e-12);
    EXPECT_NEAR(t.supply_v[1], 2.97, 1e-12);
    EXPECT_NEAR(t.supply_v[2], 3.465, 1e-12);
    EXPECT_NEAR(t.supply_v[3], 3.135, 1e-12);
    EXPECT_NEAR(t.rx_power_w[0], 2.1878e-3, 1e-15);
    EXPECT_NEAR(t.tx_bias_a[0], 10e-3, 1e-15);
    EXPECT_NEAR(t.tx_power_w[0], 2.1878e-3, 1e-15);
    EXPECT_NEAR(t.tx_power_w[3], 0.1445e-3, 1e-15);
}

TEST(XcvrSff8636, CheckCodesAndMemoryKind) {
    uint8_t inv[XCVR_INV_LEN] = {};
    inv[0] = 0x11, inv[1] = 0x10, inv[2] = 0x0c;  // 0x2d
    inv[191 - 128] = 0x2d;
    inv[192 - 128] = 0x02, inv[220 - 128] = 0x0c, inv[222 - 128] = 0x67;  // 0x75
    inv[223 - 128] = 0x75;
    EXPECT_TRUE(kel_xcvr_cc_base_ok(inv));
    EXPECT_TRUE(kel_xcvr_cc_ext_ok(inv));
    EXPECT_TRUE(kel_xcvr_monitors(inv));  // average Rx power, Tx power
    inv[150 - 128] ^= 0x01;
    EXPECT_FALSE(kel_xcvr_cc_base_ok(inv));
    EXPECT_TRUE(kel_xcvr_cc_ext_ok(inv));
    inv[220 - 128] = 0x00;
    EXPECT_FALSE(kel_xcvr_monitors(inv));
    EXPECT_TRUE(kel_xcvr_flat_mem(0x04));
    EXPECT_FALSE(kel_xcvr_flat_mem(0x02));
}

TEST(XcvrSff8636, TextIsTrimmedAndEscaped) {
    const struct {
        std::string field;
        std::string text;
    } cases[] = {{"FINISAR CORP    ", "FINISAR CORP"},
                 {std::string("AB\0\0", 4), "AB"},
                 {"a\\b\"c", "a\\\\b\\x22c"},
                 {"\xe9t\x01", "\\xE9t\\x01"},
                 {"                ", ""}};
    for (const auto &c : cases) {
        char out[4 * 16 + 1];
        size_t n = kel_xcvr_text(reinterpret_cast<const uint8_t *>(c.field.data()), c.field.size(),
                                 out, sizeof(out));
        EXPECT_EQ(std::string(out, n), c.text) << c.field;
    }
}

TEST(XcvrSff8636, FlagNamesFollowTheByteLayout) {
    // flag = (byte - 3) * 8 + bit
    EXPECT_STREQ(kel_xcvr_flag_name(0), "rx1_los");
    EXPECT_STREQ(kel_xcvr_flag_name(7), "tx4_los");
    EXPECT_STREQ(kel_xcvr_flag_name(3 * 8 + 7), "temperature_high_alarm");
    EXPECT_STREQ(kel_xcvr_flag_name(3 * 8 + 4), "temperature_low_warning");
    EXPECT_STREQ(kel_xcvr_flag_name(3 * 8 + 0), "init_complete");
    EXPECT_STREQ(kel_xcvr_flag_name(6 * 8 + 7), "rx1_power_high_alarm");
    EXPECT_STREQ(kel_xcvr_flag_name(7 * 8 + 0), "rx4_power_low_warning");
    EXPECT_STREQ(kel_xcvr_flag_name(11 * 8 + 4), "tx3_power_low_warning");
    EXPECT_EQ(kel_xcvr_flag_name(5 * 8 + 3), nullptr);  // byte 8, vendor specific
    EXPECT_EQ(kel_xcvr_flag_name(XCVR_FLAGS), nullptr);
}

}  // namespace
