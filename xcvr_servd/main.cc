// kel_xcvr_servd: looks after the 32 QSFP cages until SIGTERM.
#include "kel_xcvr_servd.h"

int main() {
    return kel_xcvr_servd_main();
}
