// Port bitmaps: their text form, bit changes and the cache accessors.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "kel_xcvr_polld.h"
#include "kel_xcvr_servd.h"
#include "xcvr_files.h"

namespace {

std::string text_of(uint32_t bmap) {
    kel_xcvr_bmap_to_num(bmap);
    return kel_xcvr_bmap_to_num_str;
}

TEST(XcvrBitmap, TextFormListsPortsAscending) {
    const struct {
        uint32_t bmap;
        const char *text;
    } cases[] = {
        {0, ""},
        {(1u << 0) | (1u << 1) | (1u << 9), "1,2,10"},
        {(1u << 0) | (1u << 31), "1,32"},
        {1u << 23, "24"},
    };
    for (const auto &c : cases) EXPECT_EQ(text_of(c.bmap), c.text) << std::hex << c.bmap;
}

TEST(XcvrBitmap, AllPortsFitTheBufferTerminated) {
    // A shorter text first, so stale bytes would show.
    text_of(0xffffffff);
    text_of(1);
    std::string all = text_of(0xffffffff);
    EXPECT_EQ(all.size(), 86u);
    EXPECT_EQ(all.substr(0, 10), "1,2,3,4,5,");
    EXPECT_EQ(all.substr(all.size() - 6), ",31,32");
    for (size_t i = all.size(); i < KEL_XCVR_BMAP_STR_SIZE; i++)
        EXPECT_EQ(kel_xcvr_bmap_to_num_str[i], '\0') << i;
}

// The interrupt threads and the main thread build texts at the same time; each
// must log its own.
TEST(XcvrBitmap, ThreadsDoNotShareTheText) {
    std::atomic<int> wrong{0};
    auto build = [&wrong](uint32_t bmap, const char *expected) {
        for (int i = 0; i < 2000; i++) {
            kel_xcvr_bmap_to_num(bmap);
            if (strcmp(kel_xcvr_bmap_to_num_str, expected) != 0) wrong++;
        }
    };
    std::thread a(build, 0x00000005u, "1,3");
    std::thread b(build, 0xffff0000u, "17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(XcvrBitmap, ModifySetsOrClears) {
    const struct {
        uint32_t before, bits;
        int32_t flag;
        uint32_t after;
    } cases[] = {
        {.before = 0x10, .bits = 0x03, .flag = -1, .after = 0x13},
        {.before = 0x10, .bits = 0x03, .flag = 1, .after = 0x13},
        {.before = 0x13, .bits = 0x11, .flag = 0, .after = 0x02},
        {.before = 0x13, .bits = 0, .flag = -1, .after = 0x13},
        {.before = 0x13, .bits = 0, .flag = 0, .after = 0x13},
    };
    for (const auto &c : cases) {
        uint32_t bmap = c.before;
        kel_xcvr_bmap_modify(&bmap, c.bits, c.flag);
        EXPECT_EQ(bmap, c.after) << c.before << " " << c.bits << " " << c.flag;
    }
}

using XcvrCache = xcvr_test::XcvrLoaded;
using XcvrTable = xcvr_test::XcvrLoaded;

TEST_F(XcvrCache, LoadValuesAndSelectorsWithoutCache) {
    const uint32_t load[] = {0xffffffff, 0xffffffff, 0, 0, 0, 0, 0, 0};
    for (uint32_t sel = 0; sel <= XCVR_INTR_HELD; sel++) {
        uint32_t v = 0x5a5a5a5a;
        kel_xcvr_data_read(sel, &v);
        EXPECT_EQ(v, load[sel]) << "selector " << sel;
    }
    for (uint32_t sel : {XCVR_IRQ_STATUS, 8u}) {
        kel_xcvr_data_write(sel, 0x12345678);
        uint32_t v = 0x5a5a5a5a;
        kel_xcvr_data_read(sel, &v);
        EXPECT_EQ(v, 0u) << "selector " << sel;
    }
    // Nothing else moved.
    for (uint32_t sel = 0; sel <= XCVR_INTR_HELD; sel++) {
        uint32_t v;
        kel_xcvr_data_read(sel, &v);
        EXPECT_EQ(v, load[sel]) << "selector " << sel;
    }
}

TEST_F(XcvrTable, RowsAndGroupLeaders) {
    int leaders = 0;
    for (int i = 0; i < xcvrirq_data_num; i++) {
        const xcvrirq_entry &row = xcvrirq_data[i];
        EXPECT_EQ(row.port, i + 1);
        EXPECT_EQ(row.bus, i + 10);
        EXPECT_EQ(row.msq_id, -1);
        bool leader = i % 8 == 0;
        EXPECT_EQ(row.present != nullptr, leader) << row.port;
        EXPECT_EQ(row.lpmode != nullptr, leader) << row.port;
        EXPECT_EQ(row.thread != nullptr, i == 0 || i == 16) << row.port;
        EXPECT_EQ(row.msq_name != nullptr, i == 0) << row.port;
        leaders += leader;
    }
    EXPECT_EQ(leaders, 4);
    EXPECT_STREQ(xcvrirq_data[0].msq_name, "/xcvr_isr_mq");
    EXPECT_STREQ(xcvrirq_data[8].irq_status, "/sys/bus/i2c/devices/1-0032/port_9_16_irq_status");
    EXPECT_STREQ(xcvrirq_data[24].lpmode, "/sys/bus/i2c/devices/1-0033/port_25_32_lpmode");
}

}  // namespace
