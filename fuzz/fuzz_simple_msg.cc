// The logged-only services (VRHOT, CPU_TEMP, SYS_TEMP, USB, PCIE) on an
// arbitrary record: whatever its source points at, only their own name is read.
// Input: the record, a byte that may make its source ours, a byte for the service.
#include <stdint.h>

#include <iterator>

#include "fuzz_board.h"
#include "fuzz_record.h"
#include "fuzz_syslog.h"
#include "kel_serv_msg.h"
#include "kel_serv_simple.h"

namespace {

struct service {
    const char *queue;
    const char *source;
};
constexpr service kServices[] = {
    {"/sys_vrhot_mq", KEL_SERV_SRC_VRHOT},
    {"/sys_isr_cpu_thermtrip_mq", KEL_SERV_SRC_CPU_TEMP},
    {"/sys_temp_alert_mq", KEL_SERV_SRC_SYS_TEMP},
    {"/sys_usb_fault_mq", KEL_SERV_SRC_USB},
    {"/sys_pcie_mq", KEL_SERV_SRC_PCIE},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_board_require_sandbox("fuzz_simple_msg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *rest;
    size_t rest_size;
    // Any of the five names may stand in the source: each service takes only its own.
    const char *const names[] = {KEL_SERV_SRC_VRHOT, KEL_SERV_SRC_CPU_TEMP, KEL_SERV_SRC_SYS_TEMP,
                                 KEL_SERV_SRC_USB, KEL_SERV_SRC_PCIE};
    kel_serv_msg msg = fuzz_record(data, size, names, std::size(names), &rest, &rest_size);
    const service &s = kServices[rest_size > 0 ? rest[0] % std::size(kServices) : 0];
    fuzz_syslog_clear();
    kel_serv_simple_msg_handle(msg, s.queue, s.source);
    fuzz_record_check_foreign(msg, &s.source, 1, s.queue);
    return 0;
}
