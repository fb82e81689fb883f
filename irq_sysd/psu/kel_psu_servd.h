// PSU service and poll threads of kel_irq_sysd; argument: the queue name.
#pragma once

void *kel_psu_servd(void *msq_name);
void *kel_psu_polld(void *msq_name);
