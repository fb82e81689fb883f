#include "kel_pcie_servd.h"

#include <pthread.h>

#include "kel_serv_msg.h"
#include "kel_serv_simple.h"

void *kel_pcie_servd(void *msq_name) {
    kel_serv_simple_run(static_cast<const char *>(msq_name), KEL_SERV_SRC_PCIE);
    pthread_exit(nullptr);
}
