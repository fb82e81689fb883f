// kel_irq_sysd: the system interrupt daemon. No options, no configuration.
#include "kel_irq_sysd.h"

int main() {
    kel_irq_sys_main();
}
