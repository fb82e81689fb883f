// Texts and levels of the PSU event logs.
#include "psu_test_util.h"

namespace {

using psu_test::kDebug;
using psu_test::kWarn;
using psu_test::LogEntry;
using Logs = std::vector<LogEntry>;

class PsuLog : public psu_test::PsuTest {};

TEST_F(PsuLog, CauseTextDependsOnPreviousStatus) {
    struct Case {
        int cause;
        int32_t prev;
        Logs expected;
    };
    const Case cases[] = {
        {PSU_CAUSE_POWER_ON,
         PSU_ST_NON_PRESENT,
         {{kDebug, "The psu 2 was present, and work normal."}}},
        {PSU_CAUSE_POWER_ON, PSU_ST_NO_POWER, {{kDebug, "The psu 2 has power."}}},
        {PSU_CAUSE_POWER_ON, PSU_ST_FAULT, {}},
        {PSU_CAUSE_POWER_ON, PSU_ST_NORMAL, {{kWarn, "LOG error, unknown psu_cause in psu 2\n"}}},
        {PSU_CAUSE_NO_POWER, PSU_ST_NORMAL, {{kDebug, "The psu 2 was no power."}}},
        {PSU_CAUSE_NO_POWER, PSU_ST_FAULT, {{kDebug, "The psu 2 was no power."}}},
        {PSU_CAUSE_NO_POWER,
         PSU_ST_NON_PRESENT,
         {{kDebug, "The psu 2 was present, but no power."}}},
        {PSU_CAUSE_NO_POWER, PSU_ST_NO_POWER, {{kWarn, "LOG error, unknown psu_cause in psu 2\n"}}},
        {PSU_CAUSE_NON_PRESENT, PSU_ST_NORMAL, {{kDebug, "The psu 2 was non present\n"}}},
        {PSU_CAUSE_NON_PRESENT, PSU_ST_NO_POWER, {{kDebug, "The psu 2 was non present\n"}}},
    };
    logged_until_marker();
    for (const Case &c : cases) {
        kel_psu_serv_cache_update(1, c.prev, -1);
        kel_psu_serv_cause_log(1, c.cause);
        EXPECT_EQ(logged_until_marker(), c.expected) << "cause " << c.cause << " prev " << c.prev;
        int32_t status = -1, type = -1;
        kel_psu_serv_cache_get(1, &status, &type);
        EXPECT_EQ(status, c.prev) << "the log changes no status";
    }
}

TEST_F(PsuLog, ItemFaultAndRecoveryTexts) {
    const char *const fault[] = {
        "The psu 2 is fault by over output voltage.\n",
        "The psu 2 is fault by under output voltage.\n",
        "The psu 2 is fault by over currents.\n",
        "The psu 2 is warning by over currents.\n",
        "The psu 2 is fault by over temperature.\n",
        "The psu 2 is warning by over temperature.\n",
        "The psu 2 is warning by under input voltage.\n",
        "The psu 2 is fault by under input voltage.\n",
        "The psu 2 is fault.\n",
        "The psu 2 is warning.\n",
    };
    const char *const recovery[] = {
        "The psu 2 over output voltage is recovery.\n",
        "The psu 2 under output voltage is recovery.\n",
        "The psu 2 over currents fault is recovery.\n",
        "The psu 2 over currents warning is recovery.\n",
        "The psu 2 over temperature fault is recovery.\n",
        "The psu 2 over temperature warning is recovery.\n",
        "The psu 2 under input voltage warning is recovery.\n",
        "The psu 2 under input voltage fault is recovery .\n",
        "The psu 2 fan fault is recovery.\n",
        "The psu 2 fan warning is recovery.\n",
    };
    logged_until_marker();
    Logs expected;
    for (unsigned item = 0; item < PSU_ITEM_NUM; item++) {
        kel_psu_serv_intr_log(1, item);
        kel_psu_serv_intr_recovery_log(1, item);
        expected.push_back({kWarn, fault[item]});
        expected.push_back({kWarn, recovery[item]});
    }
    EXPECT_EQ(logged_until_marker(), expected);
}

TEST_F(PsuLog, UnknownItemTexts) {
    logged_until_marker();
    kel_psu_serv_intr_log(0, 12);
    kel_psu_serv_intr_recovery_log(0, 12);
    kel_psu_serv_intr_log(0, static_cast<unsigned>(-1));
    kel_psu_serv_intr_recovery_log(0, 10);
    EXPECT_EQ(logged_until_marker(),
              (Logs{{kWarn, "The psu 1 receive unknown item 12.\n"},
                    {kWarn, "The psu 1 receive unknown item 12 recovery.\n"},
                    {kWarn, "The psu 1 receive unknown item -1.\n"},
                    {kWarn, "The psu 1 receive unknown item 10 recovery.\n"}}));
}

}  // namespace
