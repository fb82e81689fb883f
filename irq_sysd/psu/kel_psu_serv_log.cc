// Syslog texts of the PSU events; the PSU number shown is the index plus 1.
#include <syslog.h>

#include "kel_psu_serv.h"
#include "kel_sys_serv_log.h"

namespace {


const char *const kItemFaultText[PSU_ITEM_NUM] = {
    "The psu %u is fault by over output voltage.\n",
    "The psu %u is fault by under output voltage.\n",
    "The psu %u is fault by over currents.\n",
    "The psu %u is warning by over currents.\n",
    "The psu %u is fault by over temperature.\n",
    "The psu %u is warning by over temperature.\n",
    "The psu %u is warning by under input voltage.\n",
    "The psu %u is fault by under input voltage.\n",
    "The psu %u is fault.\n",
    "The psu %u is warning.\n",
};

const char *const kItemRecoveryText[PSU_ITEM_NUM] = {
    "The psu %u over output voltage is recovery.\n",
    "The psu %u under output voltage is recovery.\n",
    "The psu %u over currents fault is recovery.\n",
    "The psu %u over currents warning is recovery.\n",
    "The psu %u over temperature fault is recovery.\n",
    "The psu %u over temperature warning is recovery.\n",
    "The psu %u under input voltage warning is recovery.\n",
    "The psu %u under input voltage fault is recovery .\n",
    "The psu %u fan fault is recovery.\n",
    "The psu %u fan warning is recovery.\n",
};

void cause_log_power_on(unsigned num, int32_t prev) {
    if (prev == PSU_ST_NON_PRESENT)
        syslog(KEL_LOG_DEBUG, "The psu %u was present, and work normal.", num);
    else if (prev == PSU_ST_NO_POWER)
        syslog(KEL_LOG_DEBUG, "The psu %u has power.", num);
    else if (prev == PSU_ST_NORMAL)
        syslog(KEL_LOG_WARN, "LOG error, unknown psu_cause in psu %u\n", num);
    // Back from a fault: the recovery text has said it already.
}

void cause_log_no_power(unsigned num, int32_t prev) {
    if (prev == PSU_ST_NORMAL || prev == PSU_ST_FAULT)
        syslog(KEL_LOG_DEBUG, "The psu %u was no power.", num);
    else if (prev == PSU_ST_NON_PRESENT)
        syslog(KEL_LOG_DEBUG, "The psu %u was present, but no power.", num);
    else
        syslog(KEL_LOG_WARN, "LOG error, unknown psu_cause in psu %u\n", num);
}

}  // namespace

// Runs before the caller changes the status: the text depends on the status the
// PSU had before the event.
void kel_psu_serv_cause_log(unsigned index, int cause) {
    int32_t prev = PSU_ST_NON_PRESENT;
    int32_t type = 0;
    kel_psu_serv_cache_get(index, &prev, &type);
    unsigned num = index + 1;
    if (cause == PSU_CAUSE_POWER_ON)
        cause_log_power_on(num, prev);
    else if (cause == PSU_CAUSE_NO_POWER)
        cause_log_no_power(num, prev);
    else if (cause == PSU_CAUSE_NON_PRESENT)
        syslog(KEL_LOG_DEBUG, "The psu %u was non present\n", num);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void kel_psu_serv_intr_log(unsigned index, unsigned item) {
    if (item < PSU_ITEM_NUM)
        syslog(KEL_LOG_WARN, kItemFaultText[item], index + 1);
    else
        syslog(KEL_LOG_WARN, "The psu %u receive unknown item %d.\n", index + 1, static_cast<int>(item));
}

void kel_psu_serv_intr_recovery_log(unsigned index, unsigned item) {
    if (item < PSU_ITEM_NUM)
        syslog(KEL_LOG_WARN, kItemRecoveryText[item], index + 1);
    else
        syslog(KEL_LOG_WARN, "The psu %u receive unknown item %d recovery.\n", index + 1,
               static_cast<int>(item));
}
#pragma GCC diagnostic pop
