#include "kel_xcvr_servd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "kel_board_paths.h"
#include "kel_sys_serv_common.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_main.h"
#include "kel_sys_serv_msq.h"
#include "kel_xcvr_access.h"
#include "kel_xcvr_diag.h"
#include "kel_xcvr_guard.h"
#include "kel_xcvr_isrd.h"
#include "kel_xcvr_polld.h"

// clang-format off
// A port of a group; its bus is /dev/i2c-(port + 9).
#define XCVR_ROW(p) {.port = p, .msq_id = -1, .isr = kel_xcvr_isr, .bus = p + 9}
// The first port of a group carries the group's attributes; the first of each
// half its interrupt thread, port 1 the queue.
#define XCVR_LEADER(p, group, msq, thr)                                             \
    {.port = p, .present = group "present", .irq_status = group "irq_status",       \
     .irq_msk = group "irq_msk", .modsel = group "modsel", .rst = group "rst",      \
     .lpmode = group "lpmode", .msq_name = msq, .msq_id = -1, .isr = kel_xcvr_isr, \
     .thread = thr, .bus = p + 9}

xcvrirq_entry xcvrirq_data[XCVRIRQ_DATA_NUM] = {
    XCVR_LEADER(1, KEL_PORT_1_8, "/xcvr_isr_mq", kel_xcvr_isrd),
    XCVR_ROW(2), XCVR_ROW(3), XCVR_ROW(4), XCVR_ROW(5),
    XCVR_ROW(6), XCVR_ROW(7), XCVR_ROW(8),
    XCVR_LEADER(9, KEL_PORT_9_16, nullptr, nullptr),
    XCVR_ROW(10), XCVR_ROW(11), XCVR_ROW(12), XCVR_ROW(13),
    XCVR_ROW(14), XCVR_ROW(15), XCVR_ROW(16),
    XCVR_LEADER(17, KEL_PORT_17_24, nullptr, kel_xcvr_isrd),
    XCVR_ROW(18), XCVR_ROW(19), XCVR_ROW(20), XCVR_ROW(21),
    XCVR_ROW(22), XCVR_ROW(23), XCVR_ROW(24),
    XCVR_LEADER(25, KEL_PORT_25_32, nullptr, nullptr),
    XCVR_ROW(26), XCVR_ROW(27), XCVR_ROW(28), XCVR_ROW(29),
    XCVR_ROW(30), XCVR_ROW(31), XCVR_ROW(32),
};
// clang-format on
const int xcvrirq_data_num = XCVRIRQ_DATA_NUM;

thread_local char kel_xcvr_bmap_to_num_str[KEL_XCVR_BMAP_STR_SIZE];

namespace {

constexpr useconds_t kSetupWaitUs = 500 * 1000;
constexpr useconds_t kResetPulseUs = 2;
constexpr char kDaemonName[] = "kel_xcvr_servd";
// Written once start-up is complete, for the service manager and init script.
constexpr char kPidFile[] = "/run/kel_xcvr_servd.pid";
// Held for the life of the daemon: one instance at a time.
constexpr char kLockFile[] = "/run/kel_xcvr_servd.lock";

uint32_t port_bit(int row) {
    return 1u << row;
}

// The exit path, for a caller that holds the exit claim. The lock is taken and
// kept: no thread changes a port line or a cache while the process goes, and
// none can find the lock destroyed.
[[noreturn]] void quit_claimed(int code) {
    kel_xcvr_data_lock.lock();
    kel_sys_serv_pid_remove();
    syslog(KEL_LOG_DEBUG, "Quit daemon %s for monitor xcvr status\n", kDaemonName);
    exit(-code);
}

}  // namespace

void kel_xcvr_bmap_modify(uint32_t *bmap, uint32_t bits, int32_t flag) {
    if (flag != 0)
        *bmap |= bits;
    else
        *bmap &= ~bits;
}

void kel_xcvr_bmap_to_num(uint32_t bmap) {
    memset(kel_xcvr_bmap_to_num_str, 0, sizeof(kel_xcvr_bmap_to_num_str));
    size_t len = 0;
    for (int i = 0; i < xcvrirq_data_num; i++) {
        if ((bmap & port_bit(i)) == 0) continue;
        char scratch[4];
        int n = len == 0 ? snprintf(scratch, sizeof(scratch), "%d", i + 1)
                         : snprintf(scratch, sizeof(scratch), ",%d", i + 1);
        memcpy(kel_xcvr_bmap_to_num_str + len, scratch, static_cast<size_t>(n));
        len += static_cast<size_t>(n);
    }
}

int kel_xcvr_create_msq(const char *name, mqd_t *mqd) {
    return kel_sys_serv_msq_create(name, O_RDONLY, KEL_XCVR_MSG_SIZE, mqd);
}

int kel_xcvr_reset(uint32_t bmap) {
    if (bmap == 0) return 0;
    kel_xcvr_data_lock.lock();
    uint32_t rst, modsel;
    kel_xcvr_data_read(XCVR_RESET, &rst);
    kel_xcvr_data_read(XCVR_MODSEL, &modsel);
    uint32_t held = rst & ~bmap;
    uint32_t deselected = modsel | bmap;
    int ret = kel_xcvr_pin_bmap_modify(XCVR_RESET, held, rst);
    if (ret == 0) ret = kel_xcvr_pin_bmap_modify(XCVR_MODSEL, deselected, modsel);
    if (ret == 0) {
        kel_xcvr_data_write(XCVR_RESET, held);
        kel_xcvr_data_write(XCVR_MODSEL, deselected);
    }
    kel_xcvr_data_lock.unlock();
    if (ret < 0) return -1;
    usleep(kResetPulseUs);
    if (kel_xcvr_data_update(XCVR_RESET, bmap, -1) < 0) return -1;
    kel_xcvr_bmap_to_num(bmap);
    syslog(KEL_LOG_WARN, "Transceiver is reset, port %s .\n", kel_xcvr_bmap_to_num_str);
    return 0;
}

namespace {

int power_mode_set(uint8_t bus, uint8_t power_class) {
    if (power_class == 1) return kel_xcvr_min_power_class(bus, kel_xcvr_addr);
    return kel_xcvr_max_power_class(bus, kel_xcvr_addr, power_class <= 4 ? 1 : 0);
}

enum class setup { done, not_ready, failed };

// A new port's set-up, each step only after every earlier one succeeded.
setup port_setup(const xcvrirq_entry &row) {
    uint8_t not_ready = 0;
    int ret = kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_DATA_NOT_READY, &not_ready);
    if (ret == 0 && not_ready == 1) {
        syslog(KEL_LOG_DEBUG, "Port %d transceiver is not ready and re-init\n", row.port);
        return setup::not_ready;
    }
    uint8_t flags = 0, ext_id = 0, power_class = 0;
    if (ret == 0) ret = kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_INIT_COMPLETE, &flags);
    if (ret == 0) ret = kel_xcvr_intr_mask(row.bus, kel_xcvr_addr);
    if (ret == 0) ret = kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_EXT_IDENTIFIER, &ext_id);
    if (ret == 0) {
        kel_xcvr_check_power_class(ext_id, &power_class);
        ret = power_mode_set(row.bus, power_class);
    }
    if (ret == 0) {
        syslog(KEL_LOG_DEBUG, "Port %d transceiver is ready by DataNotReady bit and setup pass\n",
               row.port);
        return setup::done;
    }
    syslog(KEL_LOG_DEBUG, "Port %d transceiver is ready by DataNotReady bit, but setup fail\n",
           row.port);
    return setup::failed;
}

// A module not ready once too often in a row is re-initialised at longer and
// longer intervals from now on: *deferred gets its port.
void not_ready_count(int i, uint32_t *deferred) {
    int n = kel_xcvr_not_ready_round(i);
    if (n <= KEL_XCVR_NOT_READY_MAX) return;
    *deferred |= port_bit(i);
    if (n == KEL_XCVR_NOT_READY_MAX + 1)
        syslog(KEL_LOG_WARN, "Port %d transceiver is not ready after %d re-inits, re-init backs off\n",
               xcvrirq_data[i].port, KEL_XCVR_NOT_READY_MAX);
}

void ready_count(int i) {
    int n = kel_xcvr_not_ready_count(i);
    if (n > KEL_XCVR_NOT_READY_MAX)
        syslog(KEL_LOG_WARN, "Port %d transceiver is ready after %d re-inits\n",
               xcvrirq_data[i].port, n);
    kel_xcvr_not_ready_forget(port_bit(i));
}

// Selects the new ports, gives them one shared wait, sets each up or resets it.
int new_ports_handle(uint32_t ports, uint32_t *passed, uint32_t *deferred) {
    int ret = kel_xcvr_data_update(XCVR_MODSEL, ports, 0);
    if (ret < 0) return ret;
    usleep(kSetupWaitUs);
    uint32_t reset = 0;
    for (int i = 0; i < xcvrirq_data_num; i++) {
        if ((ports & port_bit(i)) == 0) continue;
        setup result = port_setup(xcvrirq_data[i]);
        kel_xcvr_diag_setup_result(i, result == setup::done        ? kel_xcvr_setup_result::done
                                      : result == setup::not_ready ? kel_xcvr_setup_result::not_ready
                                                                   : kel_xcvr_setup_result::failed);
        if (result == setup::done) {
            *passed |= port_bit(i);
            ready_count(i);
            continue;
        }
        reset |= port_bit(i);
        if (result == setup::not_ready) not_ready_count(i, deferred);
    }
    return kel_xcvr_reset(reset);
}

// A port whose set-up is in force has nothing to do, but its latched flags must
// go or the module keeps interrupting; one that still goes on is left masked.
void done_port_idle(int i, uint32_t *held) {
    const xcvrirq_entry &row = xcvrirq_data[i];
    uint8_t flags = 0;
    kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_INIT_COMPLETE, &flags);
    if (!kel_xcvr_idle_round(i)) return;
    *held |= port_bit(i);
    // A relapse after a retry is no news: it was said the first time.
    if (kel_xcvr_on_trial(i))
        syslog(KEL_LOG_DEBUG, "Port %d transceiver still keeps interrupting, left masked\n",
               row.port);
    else
        syslog(KEL_LOG_WARN,
               "Port %d transceiver keeps interrupting, left masked until re-inserted\n", row.port);
}

// A done port whose power override is gone was re-inserted or reset: it is set
// up again after its next interrupt.
int done_ports_handle(uint32_t ports, uint32_t *reset, uint32_t *held) {
    for (int i = 0; i < xcvrirq_data_num; i++) {
        if ((ports & port_bit(i)) == 0) continue;
        const xcvrirq_entry &row = xcvrirq_data[i];
        uint8_t power = 0;
        if (kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_POWER_CTRL, &power) < 0) {
            *reset |= port_bit(i);
        } else if ((power & 0x01) == 0) {
            *reset |= port_bit(i);
            uint8_t flags = 0;
            kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_INIT_COMPLETE, &flags);
            syslog(KEL_LOG_DEBUG, "Port %d transceiver is reset by re-insert\n", row.port);
        } else {
            done_port_idle(i, held);
        }
    }
    int ret = kel_xcvr_reset(*reset);
    if (ret < 0) return ret;
    kel_xcvr_bmap_to_num(ports);
    syslog(KEL_LOG_DEBUG, "Transceiver interrupt has handled, port %s\n", kel_xcvr_bmap_to_num_str);
    return 0;
}

// Lets the message's ports through again, but for those left masked or whose
// re-init is deferred, and stores the pass's init-done changes.
int pass_finish(uint32_t ports, uint32_t passed, uint32_t undone, uint32_t held,
                uint32_t deferred) {
    kel_xcvr_data_lock.lock();
    uint32_t msk, done, kept;
    kel_xcvr_data_read(XCVR_INTR_MSK, &msk);
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    kel_xcvr_data_read(XCVR_INTR_HELD, &kept);
    kept = (kept | held | deferred) & ~passed;
    uint32_t through = msk | (ports & ~kept);
    int ret = kel_xcvr_pin_bmap_modify(XCVR_INTR_MSK, through, msk);
    if (ret == 0) {
        kel_xcvr_data_write(XCVR_INTR_MSK, through);
        kel_xcvr_data_write(XCVR_INIT_DONE, (done | passed) & ~undone);
        kel_xcvr_data_write(XCVR_INTR_HELD, kept);
        int64_t now = kel_xcvr_now_s();
        kel_xcvr_held_schedule(held, now);
        kel_xcvr_defer_schedule(deferred, now);
        kel_xcvr_held_forget(passed);
    }
    kel_xcvr_data_lock.unlock();
    return ret;
}

}  // namespace

int kel_xcvr_event_handle(uint32_t bmap) {
    uint32_t done;
    kel_xcvr_data_lock.lock();
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    kel_xcvr_data_lock.unlock();
    uint32_t done_ports = bmap & done;
    uint32_t new_ports = bmap & ~done_ports;
    uint32_t passed = 0, undone = 0, held = 0, deferred = 0;
    int ret;
    if (new_ports != 0 && (ret = new_ports_handle(new_ports, &passed, &deferred)) < 0) return ret;
    if (done_ports != 0 && (ret = done_ports_handle(done_ports, &undone, &held)) < 0) return ret;
    kel_xcvr_idle_forget(passed | undone | held);
    return pass_finish(bmap, passed, undone, held, deferred);
}

[[noreturn]] void kel_xcvr_terminator(int) {
    // Both taken for good: no other thread changes a line after these writes.
    kel_sys_serv_exit_claim();
    kel_xcvr_data_lock.lock();
    kel_xcvr_pin_bmap_write(XCVR_INTR_MSK, 0);
    kel_xcvr_pin_bmap_write(XCVR_MODSEL, 0xffffffff);
    kel_xcvr_pin_bmap_write(XCVR_RESET, 0);
    kel_xcvr_pin_bmap_write(XCVR_LPMODE, 0xffffffff);
    for (int i = 0; i < xcvrirq_data_num; i++)
        if (xcvrirq_data[i].msq_name != nullptr) kel_sys_serv_msq_remove(xcvrirq_data[i].msq_name);
    kel_sys_serv_pid_remove();
    syslog(KEL_LOG_DEBUG, "Terminate %s\n", kDaemonName);
    exit(0);
}

namespace {

// Every cage held in reset, deselected, its interrupt let through, low power asserted.
int lines_init() {
    static const struct {
        uint32_t sel;
        uint32_t bmap;
    } kLines[] = {
        {.sel = XCVR_RESET, .bmap = 0},
        {.sel = XCVR_MODSEL, .bmap = 0xffffffff},
        {.sel = XCVR_INTR_MSK, .bmap = 0xffffffff},
        {.sel = XCVR_LPMODE, .bmap = 0xffffffff},
    };
    kel_xcvr_data_lock.lock();
    int ret = 0;
    for (const auto &line : kLines)
        if ((ret = kel_xcvr_pin_bmap_write(line.sel, line.bmap)) < 0) break;
    if (ret == 0) {
        for (const auto &line : kLines) kel_xcvr_data_write(line.sel, line.bmap);
        kel_xcvr_data_write(XCVR_PRESENT, 0xffffffff);
        kel_xcvr_data_write(XCVR_INIT_DONE, 0);
    }
    kel_xcvr_data_lock.unlock();
    return ret;
}

int queues_create() {
    for (int i = 0; i < xcvrirq_data_num; i++) {
        xcvrirq_entry &row = xcvrirq_data[i];
        if (row.msq_name == nullptr) continue;
        int ret = kel_xcvr_create_msq(row.msq_name, &row.msq_id);
        if (ret < 0) return ret;
    }
    return 0;
}

// 0 or the positive error number of the start that failed.
int threads_start() {
    int ret = 0;
    for (int i = 0; i < xcvrirq_data_num && ret == 0; i++) {
        xcvrirq_entry &row = xcvrirq_data[i];
        if (row.thread == nullptr) continue;
        if ((ret = kel_sys_serv_rt_thread_start(&row.tid, row.thread, &row)) != 0)
            syslog(KEL_LOG_WARN, "Failed to create pthread to headle transceiver interrupt (%s)\n",
                   strerror(ret));
    }
    if (ret == 0 && (ret = kel_sys_serv_rt_thread_start(&polld_tid, kel_xcvr_polld, nullptr)) != 0)
        syslog(KEL_LOG_WARN, "Failed to create pthread for polling transceiver present (%s)\n",
               strerror(ret));
    return ret;
}

// Waits for a message, a presence change or the next transceiver read,
// whichever comes first; a message waiting always goes first. With no module
// set up there is no read to wait for: the wait has no end, as for the queue alone.
// Returns the poll events of the queue and of the wake-up, or a negated errno.
int loop_wait(int64_t due, short *queue, short *wake) {
    pollfd fds[2] = {{.fd = xcvrirq_data[0].msq_id, .events = POLLIN, .revents = 0},
                     {.fd = kel_xcvr_diag_wake_fd(), .events = POLLIN, .revents = 0}};
    timespec ts;
    timespec *timeout = nullptr;
    if (due != KEL_XCVR_DIAG_NONE) {
        int64_t left = due - kel_xcvr_diag_now();
        if (left < 0) left = 0;
        ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
        timeout = &ts;
    }
    int n = ppoll(fds, fds[1].fd >= 0 ? 2 : 1, timeout, nullptr);
    if (n < 0) return -errno;
    *queue = fds[0].revents;
    *wake = fds[1].revents;
    return 0;
}

// Returns the failure that ends the daemon: a positive errno from the receive,
// a negative code from the handling.
int event_loop() {
    const xcvrirq_entry &row = xcvrirq_data[0];
    for (;;) {
        int64_t due = kel_xcvr_diag_next_due();
        short queue = 0, wake = 0;
        int ret = loop_wait(due, &queue, &wake);
        if (ret == -EINTR) continue;
        if (ret < 0) return -ret;
        if (queue != 0) {
            kel_xcvr_msg msg;
            long n = kel_sys_serv_msq_receive(row.msq_id, row.msq_name, &msg, sizeof(msg));
            if (n < 0) return static_cast<int>(-n);
            if ((ret = kel_xcvr_event_handle(msg.bmap)) < 0) return ret;
            kel_xcvr_diag_sync();
        } else if (wake != 0) {
            kel_xcvr_diag_sync();
        } else if (due != KEL_XCVR_DIAG_NONE) {
            // A read that took a module's init flag away handles the interrupt
            // that flag would have raised.
            uint32_t taken = kel_xcvr_diag_run(kel_xcvr_diag_now());
            if (taken != 0 && (ret = kel_xcvr_event_handle(taken)) < 0) return ret;
            if (taken != 0) kel_xcvr_diag_sync();
        }
    }
}

constexpr kel_sys_serv_step kSteps[] = {
    {.run = lines_init},
    {.run = queues_create},
    {.run = kel_xcvr_diag_init},
    {.run = threads_start},
};

constexpr kel_sys_serv_daemon_def kXcvrServd = {
    .name = kDaemonName,
    .lock_file = kLockFile,
    .pid_file = kPidFile,
    .terminator = kel_xcvr_terminator,
    .steps = kSteps,
    .step_count = sizeof(kSteps) / sizeof(kSteps[0]),
    .loop = event_loop,
    .quit_claimed = quit_claimed,
};

}  // namespace

int kel_xcvr_servd_main() {
    if (kel_xcvr_mutex_init() < 0) return 1;
    kel_sys_serv_main(kXcvrServd);
}
