// Service thread of the VRHOT source: logs its interrupts; argument: the queue name.
#pragma once

void *kel_vrhot_servd(void *msq_name);
