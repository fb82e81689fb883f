#include "status_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <regex>

#include "kel_board_paths.h"

namespace ops_test {

void put(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    close(fd);
}

void instantiate_psu(int index) {
    put(KEL_PSU_NEW_DEVICE, index == 0 ? "fse000 88" : "fse000 89");
}

void start_known_board(vboard::Board &board) {
    using vboard::Psu;
    using vboard::Qsfp;
    board.brd_type(1).psu(0, Psu::normal("FSE048-180G")).psu(1, Psu::absent());
    board.trays_all_good(0).tray(3, vboard::Tray::empty()).qsfp(5, Qsfp::with_power_class(1));
    board.qsfp(17, Qsfp::with_power_class(4)).rotor(2, 480, 1).rotor(9, 7200, 0);
    board.psu_item(0, 4, 1);
    board.fault(KEL_FAN_TYPE(3), vboard::Fault::read_error(EIO));
    board.fault(KEL_PORT_25_32 "irq_status", vboard::Fault::raw("zz\n"));
    board.start();
    instantiate_psu(0);
    put(KEL_POWER_LED, "2");
    put(KEL_FAN_LED, "1");
    put(KEL_FAN_TRAY_LED(2), "1");
    put(KEL_PORT_1_8 "rst", "10");     // port 5 out of reset
    put(KEL_PORT_1_8 "modsel", "ef");  // and selected
    put(KEL_PORT_1_8 "irq_msk", "10");
    put(KEL_I2C_DEVICES "/3-0020/hwmon/hwmon0/pwm3", "254");
    // Out of reset the module boots and flags its initialisation: pending.
    ASSERT_TRUE(
        vboard::wait_until([&] { return board.attr(KEL_PORT_1_8 "irq_status") == "ef\n"; }));
}

std::string without_time(const std::string &json) {
    return std::regex_replace(json, std::regex("\"time\":\"[^\"]*\","), "");
}

}  // namespace ops_test
