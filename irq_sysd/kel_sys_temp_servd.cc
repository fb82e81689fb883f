#include "kel_sys_temp_servd.h"

#include <pthread.h>

#include "kel_serv_msg.h"
#include "kel_serv_simple.h"

void *kel_sys_temp_servd(void *msq_name) {
    kel_serv_simple_run(static_cast<const char *>(msq_name), KEL_SERV_SRC_SYS_TEMP);
    pthread_exit(nullptr);
}
