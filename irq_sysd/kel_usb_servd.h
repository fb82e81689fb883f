// Service thread of the USB fault source: logs its interrupts; argument: the queue name.
#pragma once

void *kel_usb_servd(void *msq_name);
