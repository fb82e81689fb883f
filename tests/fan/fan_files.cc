#include "fan_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <sstream>

#include "fan_reset.h"
#include "kel_fan_serv_init.h"
#include "kel_serv_msg.h"
#include "msq_release.h"
#include "kel_sys_serv_msq.h"

namespace fan_test {

void FanFiles::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    ASSERT_EQ(kel_fan_serv_test_reset(), 0);
    sb_ = std::make_unique<vboard::Sandbox>();
    kel_test::msq_release_all();
}

void FanFiles::TearDown() {
    if (sb_) kel_test::msq_release_all();
    reader_ = -1;
}

std::string FanFiles::fan_attr(int row, const std::string &fmt) {
    char name[32];
    snprintf(name, sizeof(name), fmt.c_str(), row % 6 + 1);
    return (row < 6 ? kHwmon1 : kHwmon2) + "/" + name;
}

void FanFiles::board(int brd_type, int module_type, int present) {
    put(KEL_BRD_TYPE, std::to_string(brd_type) + "\n");
    char presence[16];
    snprintf(presence, sizeof(presence), "0x%x\n", present);
    put(KEL_FAN_TRAY_PRESENT, presence);
    put(KEL_FAN_LED, "x");
    const char *leds[] = {KEL_FAN_TRAY_LED(1), KEL_FAN_TRAY_LED(2), KEL_FAN_TRAY_LED(3),
                          KEL_FAN_TRAY_LED(4), KEL_FAN_TRAY_LED(5), KEL_FAN_TRAY_LED(6)};
    const char *types[] = {KEL_FAN_TYPE(1), KEL_FAN_TYPE(2), KEL_FAN_TYPE(3),
                           KEL_FAN_TYPE(4), KEL_FAN_TYPE(5), KEL_FAN_TYPE(6)};
    for (int m = 0; m < 6; m++) {
        put(leds[m], "x");
        put(types[m], std::to_string(module_type) + "\n");
    }
    sb().make_dir(KEL_FAN_CTRL2_HWMON "/hwmon10");  // sorts before hwmon9
    for (int row = 0; row < 12; row++) {
        put(fan_attr(row, "fan%d_fault"), "0\n");
        put(fan_attr(row, "fan%d_input"), "9600\n");
        for (const char *w : {"fan%d_fault_mask", "pwm%d", "pwm%d_enable"})
            put(fan_attr(row, w), "x");
    }
    sb().write_file(
        KEL_FAN_CTRL_SCRIPT,
        "#!/bin/sh\necho \"$1 $(tr -d '\\000' < " + kHwmon1 + "/pwm1)\" >> " + kRuns + "\n", 0755);
}

void FanFiles::pwm_reset() {
    for (int row = 0; row < 12; row++) put(fan_attr(row, "pwm%d"), "x");
}

void FanFiles::service_ready() {
    board(1);
    queue();
    mqd_t q;
    ASSERT_EQ(kel_fan_serv_init(kQueue, &q), 0) << log().dump();
    pwm_reset();
}

void FanFiles::log_sync() {
    static int n = 0;
    std::string marker = "fan test marker " + std::to_string(++n) + "\n";
    syslog(LOG_USER | LOG_INFO, "%s", marker.c_str());
    ASSERT_TRUE(log().wait_for(marker)) << log().dump();
}

std::vector<std::string> FanFiles::step_lines() {
    log_sync();
    std::vector<std::string> out;
    for (const auto &l : log().lines())
        if (l.text.rfind("fan test marker", 0) != 0)
            out.push_back(std::to_string(l.priority) + " " + l.text);
    log().clear();
    return out;
}

mqd_t FanFiles::queue() {
    mq_attr attr{};
    attr.mq_maxmsg = KEL_SYS_SERV_MSQ_DEPTH;
    attr.mq_msgsize = KEL_SERV_MSG_SIZE;
    mq_unlink(kQueue);
    mqd_t q = mq_open(kQueue, O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666, &attr);
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    reader_ = q;
    return q;
}

std::vector<std::array<int, 3>> FanFiles::drain() {
    std::vector<std::array<int, 3>> out;
    kel_serv_msg msg;
    while (mq_receive(reader_, reinterpret_cast<char *>(&msg), sizeof(msg), nullptr) ==
           static_cast<ssize_t>(sizeof(msg)))
        out.push_back({msg.type, msg.index, msg.value});
    return out;
}

std::string FanFiles::get(const std::string &path) const {
    if (access(path.c_str(), F_OK) != 0) return "missing";
    std::string text = sb_->read_file(path);
    return text.substr(0, text.find_first_of(std::string("\0\n", 2)));
}

std::vector<std::string> FanFiles::script_runs() const {
    std::vector<std::string> runs;
    std::string text;
    try {
        text = sb_->read_file(kRuns);
    } catch (...) {
        return runs;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
}

}  // namespace fan_test
