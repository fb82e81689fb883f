// Status, type and item caches and the power LED state derived from them.
#include <gtest/gtest.h>

#include "kel_psu_serv.h"
#include "psu_reset.h"

namespace {

// The caches need no files, only the service's state as loaded.
class PsuCache : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kel_psu_serv_test_reset(), 0); }
};

struct Snapshot {
    int32_t status[PSU_NUM];
    int32_t type[PSU_NUM];
    int32_t items[PSU_POS_NUM];
};

Snapshot snapshot() {
    Snapshot s{};
    for (unsigned i = 0; i < PSU_NUM; i++) kel_psu_serv_cache_get(i, &s.status[i], &s.type[i]);
    kel_psu_serv_intr_cache_get(s.items);
    return s;
}

TEST_F(PsuCache, InitUpdateAndClear) {
    kel_psu_board_type = 1;
    kel_psu_serv_intr_cache_update(0, 3, 1);
    kel_psu_serv_cache_init();
    Snapshot s = snapshot();
    for (int i = 0; i < PSU_NUM; i++) {
        EXPECT_EQ(s.status[i], PSU_ST_NON_PRESENT);
        EXPECT_EQ(s.type[i], 1);
    }
    for (int32_t v : s.items) EXPECT_EQ(v, 0);

    kel_psu_serv_cache_update(1, PSU_ST_NORMAL, 3);
    kel_psu_serv_cache_update(1, PSU_ST_NON_PRESENT, -1);  // removal keeps the last type
    s = snapshot();
    EXPECT_EQ(s.status[1], PSU_ST_NON_PRESENT);
    EXPECT_EQ(s.type[1], 3);
    EXPECT_EQ(s.status[0], PSU_ST_NON_PRESENT);
    EXPECT_EQ(s.type[0], 1);

    for (unsigned item : {0u, 9u}) {
        kel_psu_serv_intr_cache_update(0, item, 1);
        kel_psu_serv_intr_cache_update(1, item, 1);
    }
    kel_psu_serv_intr_cache_clear(1);
    s = snapshot();
    EXPECT_EQ(s.items[0], 1);
    EXPECT_EQ(s.items[9], 1);
    for (int pos = 10; pos < PSU_POS_NUM; pos++) EXPECT_EQ(s.items[pos], 0) << pos;
}

TEST_F(PsuCache, OutOfRangeChangesNothing) {
    kel_psu_board_type = 0;
    kel_psu_serv_cache_init();
    Snapshot before = snapshot();
    kel_psu_serv_cache_update(2, PSU_ST_FAULT, 3);
    kel_psu_serv_intr_cache_update(0, 10, 1);
    kel_psu_serv_intr_cache_update(2, 0, 1);
    kel_psu_serv_intr_cache_clear(5);
    int32_t status = 77, type = 77;
    kel_psu_serv_cache_get(2, &status, &type);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(type, 77);
    Snapshot after = snapshot();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

struct LedCase {
    int32_t status0, type0, status1, type1;
    int expected;
};

TEST_F(PsuCache, LedStateFollowsStatusAndTypes) {
    constexpr int32_t N = PSU_ST_NORMAL, P = PSU_ST_NO_POWER, X = PSU_ST_NON_PRESENT,
                      F = PSU_ST_FAULT;
    const LedCase cases[] = {
        // Nothing powered.
        {.status0 = X, .type0 = 1, .status1 = X, .type1 = 1, .expected = PSU_LED_NONE},
        {.status0 = P, .type0 = 1, .status1 = X, .type1 = 1, .expected = PSU_LED_NONE},
        {.status0 = P, .type0 = 0, .status1 = P, .type1 = 0, .expected = PSU_LED_NONE},
        {.status0 = N, .type0 = 1, .status1 = X, .type1 = 1, .expected = PSU_LED_GOOD},
        {.status0 = X, .type0 = 1, .status1 = N, .type1 = 1, .expected = PSU_LED_GOOD},
        {.status0 = N, .type0 = 1, .status1 = N, .type1 = 1, .expected = PSU_LED_GOOD},
        {.status0 = N, .type0 = 1, .status1 = P, .type1 = 1, .expected = PSU_LED_GOOD},
        // A fault.
        {.status0 = F, .type0 = 1, .status1 = N, .type1 = 1, .expected = PSU_LED_FAULT},
        {.status0 = N, .type0 = 1, .status1 = F, .type1 = 1, .expected = PSU_LED_FAULT},
        {.status0 = F, .type0 = 1, .status1 = X, .type1 = 1, .expected = PSU_LED_FAULT},
        // A wrong type in service.
        {.status0 = N, .type0 = 0, .status1 = X, .type1 = 1, .expected = PSU_LED_FAULT},
        {.status0 = N, .type0 = 1, .status1 = N, .type1 = 3, .expected = PSU_LED_FAULT},
        // An idle slot keeps its last type.
        {.status0 = N, .type0 = 1, .status1 = X, .type1 = 0, .expected = PSU_LED_FAULT},
        {.status0 = N, .type0 = 1, .status1 = P, .type1 = 2, .expected = PSU_LED_FAULT},
    };
    kel_psu_board_type = 1;
    for (const LedCase &c : cases) {
        kel_psu_serv_cache_update(0, c.status0, c.type0);
        kel_psu_serv_cache_update(1, c.status1, c.type1);
        EXPECT_EQ(kel_psu_serv_power_led_by_cache_get(), c.expected)
            << c.status0 << "/" << c.type0 << " " << c.status1 << "/" << c.type1;
    }
}

}  // namespace
