// Service thread of the CPU thermal trip source: logs its interrupts; argument: the queue name.
#pragma once

void *kel_cpu_temp_servd(void *msq_name);
