// TEMPORARY placeholder until the fan service lands: ends at once.
#include "kel_fan_servd.h"

#include <pthread.h>

void *kel_fan_servd(void *) { pthread_exit(nullptr); }
void *kel_fan_polld(void *) { pthread_exit(nullptr); }
