// TEMPORARY placeholder until the PSU service lands: ends at once.
#include "kel_psu_servd.h"

#include <pthread.h>

void *kel_psu_servd(void *) { pthread_exit(nullptr); }
void *kel_psu_polld(void *) { pthread_exit(nullptr); }
