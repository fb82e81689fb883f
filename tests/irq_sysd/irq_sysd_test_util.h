// What the tests of kel_irq_sysd know about the daemon from outside: its
// sources, queues and LEDs, and small probes of queues and processes.
#pragma once

#include <mqueue.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kel_board_paths.h"
#include "kel_serv_msg.h"

namespace irq_test {

struct Source {
    const char *name;
    const char *status;  // board source name, e.g. "vrhot_irq"
    const char *status_path;
    const char *ctrl_path;
    const char *msq;
    int init;  // control value written at start-up
};

inline const Source kSources[] = {
    {"VRHOT", "vrhot_irq", KEL_VRHOT_IRQ, KEL_VRHOT_IRQ_EN, "/sys_vrhot_mq", 1},
    {"CPU_TEMP", "cpu_thermtrip_irq", KEL_CPU_THERMTRIP_IRQ, KEL_CPU_THERMTRIP_IRQ_EN,
     "/sys_isr_cpu_thermtrip_mq", 1},
    {"SYS_TEMP", "temp_alert_irq", KEL_TEMP_ALERT_IRQ, KEL_TEMP_ALERT_IRQ_EN, "/sys_temp_alert_mq",
     1},
    {"PS1", "ps1_int", KEL_PS1_INT, KEL_PS1_INT_MSK, "/sys_psu_mq", 0},
    {"PS2", "ps2_int", KEL_PS2_INT, KEL_PS2_INT_MSK, "/sys_psu_mq", 0},
    {"USB", "usb_fault", KEL_USB_FAULT, KEL_USB_FAULT_MSK, "/sys_usb_fault_mq", 1},
    {"PCIE", "pcie_int", KEL_PCIE_INT, KEL_PCIE_INT_MSK, "/sys_pcie_mq", 0},
    {"FAN", "fan_alert_int", KEL_FAN_ALERT_INT, KEL_FAN_ALERT_INT_MSK, "/sys_fan_alert_mq", 0},
};

inline const char *const kQueues[] = {
    "/sys_vrhot_mq",     "/sys_isr_cpu_thermtrip_mq", "/sys_temp_alert_mq",
    "/sys_psu_mq",       "/sys_usb_fault_mq",         "/sys_pcie_mq",
    "/sys_fan_alert_mq",
};

inline const char *const kLeds[] = {
    KEL_FAN_TRAY_LED(1), KEL_FAN_TRAY_LED(2), KEL_FAN_TRAY_LED(3), KEL_FAN_TRAY_LED(4),
    KEL_FAN_TRAY_LED(5), KEL_FAN_TRAY_LED(6), KEL_FAN_LED,
};

inline constexpr int kWarn = 12;   // LOG_USER|LOG_WARNING
inline constexpr int kDebug = 15;  // LOG_USER|LOG_DEBUG

// The bytes one decimal control write carries: the digits, NUL filled to four.
std::string dec_field(int value);
std::string gpe01_path();

struct MsqInfo {
    long maxmsg = 0;
    long msgsize = 0;
    long curmsgs = 0;
    mode_t mode = 0;  // permission bits
};
std::optional<MsqInfo> msq_info(const char *name);
// Names in /dev/mqueue, with their leading slash, sorted.
std::vector<std::string> msq_names();
// Exactly the seven queues exist, each 64 x 32 bytes and owner-only; with
// empty, no message waits on any of them.
void expect_queues_as_created(bool empty);
// Creates a queue as a stale leftover would be: other size, other mode, one message.
void msq_leftover(const char *name, uint8_t type);
// Posts a record of this type (source unset) on an existing queue.
// Posts a record as another process could: its source is a bare address.
bool msq_post(const char *name, uint8_t type, uintptr_t source = 0);
// Takes every waiting record without blocking.
std::vector<kel_serv_msg> msq_drain(const char *name);

// Fields of /proc/PID[/task/TID]/stat, numbered as in proc(5).
std::optional<std::vector<std::string>> proc_stat(const std::string &stat_path);
std::vector<pid_t> tasks(pid_t pid);
std::string fd_target(pid_t pid, int fd);
std::vector<int> open_fds(pid_t pid);
// True also for a descriptor closed meanwhile.
bool close_on_exec(pid_t pid, int fd);

}  // namespace irq_test
