#include "kel_usb_servd.h"

#include <pthread.h>

#include "kel_serv_msg.h"
#include "kel_serv_simple.h"
#include "kel_sys_serv_common.h"

namespace {

int kel_usb_msq_open(const char *msq_name, mqd_t *msq_id) {
    return kel_sys_serv_msq_open(msq_name, msq_id);
}

}  // namespace

void *kel_usb_servd(void *msq_name) {
    kel_serv_simple_run(static_cast<const char *>(msq_name), KEL_SERV_SRC_USB, kel_usb_msq_open);
    pthread_exit(nullptr);
}
