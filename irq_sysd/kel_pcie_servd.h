// Service thread of the PCIe source: logs its interrupts; argument: the queue name.
#pragma once

void *kel_pcie_servd(void *msq_name);
