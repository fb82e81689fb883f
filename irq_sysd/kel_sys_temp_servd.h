// Service thread of the system temperature alert source: logs its interrupts; argument: the queue
// name.
#pragma once

void *kel_sys_temp_servd(void *msq_name);
