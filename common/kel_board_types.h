// What a board type (the CPLD's brd_type) calls for. The daemons judge the
// installed PSUs and fan modules by it and the status tool shows it, so the
// rules live here once.
#pragma once

#include <stdint.h>

// PSU models by type code; a PSU suits the board when its code is the board
// type. The code is the index, so the order (047, 048, 050, 049) matters.
inline constexpr const char *const KEL_PSU_MODELS[] = {"FSE047-180G", "FSE048-180G", "FSE050-180G",
                                                       "FSE049-180G"};
inline constexpr int KEL_PSU_MODEL_NUM = sizeof(KEL_PSU_MODELS) / sizeof(KEL_PSU_MODELS[0]);

// The fan module type (airflow) a board type calls for, or -1 for a board
// type we do not know.
inline int kel_board_fan_type(int32_t board_type) {
    switch (board_type) {
        case 0:
        case 2:
            return 1;
        case 1:
        case 3:
            return 0;
        default:
            return -1;
    }
}
