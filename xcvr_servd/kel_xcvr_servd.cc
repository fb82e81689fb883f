#include "kel_xcvr_servd.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "kel_board_paths.h"
#include "kel_xcvr_access.h"
#include "kel_xcvr_isrd.h"
#include "kel_xcvr_polld.h"

// clang-format off
#define XCVR_ROW(p)                                                           \
    {p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, \
     kel_xcvr_isr, {}, nullptr, p + 9}
#define XCVR_LEADER(p, group, msq, thread)                                              \
    {p, group "present", group "irq_status", group "irq_msk", group "modsel", group "rst", \
     group "lpmode", msq, -1, kel_xcvr_isr, {}, thread, p + 9}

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

constexpr int kWarn = LOG_USER | LOG_WARNING;
constexpr int kDebug = LOG_USER | LOG_DEBUG;
constexpr int kRtPriority = 90;
constexpr useconds_t kSetupWaitUs = 500 * 1000;
constexpr useconds_t kResetPulseUs = 2;
constexpr char kDaemonName[] = "kel_xcvr_servd";

uint32_t port_bit(int row) {
    return 1u << row;
}

// The exit path. The lock is taken and kept: no thread changes a port line or a
// cache while the process goes, and none can find the lock destroyed.
[[noreturn]] void quit(int code) {
    pthread_mutex_lock(&kel_xcvr_data_lock);
    syslog(kDebug, "Quit daemon %s for monitor xcvr status\n", kDaemonName);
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
    int leftover = 0;
    if (mq_unlink(name) < 0 && errno != ENOENT) {
        leftover = errno;
        syslog(kWarn, "Failed to destroy message queue %s (%s)\n", name, strerror(leftover));
    }
    struct mq_attr attr = {};
    attr.mq_maxmsg = KEL_XCVR_MSQ_DEPTH;
    attr.mq_msgsize = KEL_XCVR_MSG_SIZE;
    // Owner only: a port bitmap posted here makes the daemon reset modules.
    *mqd = mq_open(name, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (*mqd == static_cast<mqd_t>(-1)) {
        int err = errno;
        syslog(kWarn, "Failed to create message queue %s (%s)\n", name, strerror(err));
        return -err;
    }
    syslog(kDebug, "Create message queue %s\n", name);
    return -leftover;
}

int kel_xcvr_reset(uint32_t bmap) {
    if (bmap == 0) return 0;
    pthread_mutex_lock(&kel_xcvr_data_lock);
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
    pthread_mutex_unlock(&kel_xcvr_data_lock);
    if (ret < 0) return -1;
    usleep(kResetPulseUs);
    if (kel_xcvr_data_update(XCVR_RESET, bmap, -1) < 0) return -1;
    kel_xcvr_bmap_to_num(bmap);
    syslog(kWarn, "Transceiver is reset, port %s .\n", kel_xcvr_bmap_to_num_str);
    return 0;
}

namespace {

int power_mode_set(uint8_t bus, uint8_t power_class) {
    if (power_class == 1) return kel_xcvr_min_power_class(bus, kel_xcvr_addr);
    return kel_xcvr_max_power_class(bus, kel_xcvr_addr, power_class <= 4 ? 1 : 0);
}

// A new port's set-up, each step only after every earlier one succeeded.
// True when the module is set up; false when it must be reset.
bool port_setup(const xcvrirq_entry &row) {
    uint8_t not_ready = 0;
    int ret = kel_xcvr_read(row.bus, kel_xcvr_addr, XCVR_DATA_NOT_READY, &not_ready);
    if (ret == 0 && not_ready == 1) {
        syslog(kDebug, "Port %d transceiver is not ready and re-init\n", row.port);
        return false;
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
        syslog(kDebug, "Port %d transceiver is ready by DataNotReady bit and setup pass\n",
               row.port);
        return true;
    }
    syslog(kDebug, "Port %d transceiver is ready by DataNotReady bit, but setup fail\n", row.port);
    return false;
}

// Selects the new ports, gives them one shared wait, sets each up or resets it.
int new_ports_handle(uint32_t ports, uint32_t *passed) {
    int ret = kel_xcvr_data_update(XCVR_MODSEL, ports, 0);
    if (ret < 0) return ret;
    usleep(kSetupWaitUs);
    uint32_t reset = 0;
    for (int i = 0; i < xcvrirq_data_num; i++) {
        if ((ports & port_bit(i)) == 0) continue;
        if (port_setup(xcvrirq_data[i]))
            *passed |= port_bit(i);
        else
            reset |= port_bit(i);
    }
    return kel_xcvr_reset(reset);
}

// A done port whose power override is gone was re-inserted or reset: it is set
// up again after its next interrupt.
int done_ports_handle(uint32_t ports, uint32_t *reset) {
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
            syslog(kDebug, "Port %d transceiver is reset by re-insert\n", row.port);
        }
    }
    int ret = kel_xcvr_reset(*reset);
    if (ret < 0) return ret;
    kel_xcvr_bmap_to_num(ports);
    syslog(kDebug, "Transceiver interrupt has handled, port %s\n", kel_xcvr_bmap_to_num_str);
    return 0;
}

// Lets the message's ports through again and stores the pass's init-done changes.
int pass_finish(uint32_t ports, uint32_t passed, uint32_t undone) {
    pthread_mutex_lock(&kel_xcvr_data_lock);
    uint32_t msk, done;
    kel_xcvr_data_read(XCVR_INTR_MSK, &msk);
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    int ret = kel_xcvr_pin_bmap_modify(XCVR_INTR_MSK, msk | ports, msk);
    if (ret == 0) {
        kel_xcvr_data_write(XCVR_INTR_MSK, msk | ports);
        kel_xcvr_data_write(XCVR_INIT_DONE, (done | passed) & ~undone);
    }
    pthread_mutex_unlock(&kel_xcvr_data_lock);
    return ret;
}

}  // namespace

int kel_xcvr_event_handle(uint32_t bmap) {
    uint32_t done;
    pthread_mutex_lock(&kel_xcvr_data_lock);
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    pthread_mutex_unlock(&kel_xcvr_data_lock);
    uint32_t done_ports = bmap & done;
    uint32_t new_ports = bmap & ~done_ports;
    uint32_t passed = 0, undone = 0;
    int ret;
    if (new_ports != 0 && (ret = new_ports_handle(new_ports, &passed)) < 0) return ret;
    if (done_ports != 0 && (ret = done_ports_handle(done_ports, &undone)) < 0) return ret;
    return pass_finish(bmap, passed, undone);
}

[[noreturn]] void kel_xcvr_terminator(int) {
    // Taken for good: no other thread changes a line after these writes.
    pthread_mutex_lock(&kel_xcvr_data_lock);
    kel_xcvr_pin_bmap_write(XCVR_INTR_MSK, 0);
    kel_xcvr_pin_bmap_write(XCVR_MODSEL, 0xffffffff);
    kel_xcvr_pin_bmap_write(XCVR_RESET, 0);
    kel_xcvr_pin_bmap_write(XCVR_LPMODE, 0xffffffff);
    for (int i = 0; i < xcvrirq_data_num; i++)
        if (xcvrirq_data[i].msq_name != nullptr) mq_unlink(xcvrirq_data[i].msq_name);
    syslog(kDebug, "Terminate %s\n", kDaemonName);
    exit(0);
}

namespace {

[[noreturn]] void *terminator_wait(void *) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    kel_xcvr_terminator(sig);
}

// SIGTERM stays blocked in every thread (they inherit the mask) and one thread
// waits for it, so the terminator runs in ordinary thread context.
void terminator_install() {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    // Without the waiting thread, SIGTERM at least keeps its default action.
    if (pthread_create(&tid, &attr, terminator_wait, nullptr) != 0)
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
}

// Results are deliberately not examined: the daemon runs on without them.
void process_setup() {
    int ignored = nice(-1);
    struct sched_param param = {};
    param.sched_priority = kRtPriority;
    ignored = sched_setscheduler(0, SCHED_FIFO, &param);
    ignored = daemon(0, 0);
    (void)ignored;
    terminator_install();
}

// Every cage held in reset, deselected, its interrupt let through, low power asserted.
int lines_init() {
    static const struct {
        uint32_t sel;
        uint32_t bmap;
    } kLines[] = {
        {XCVR_RESET, 0},
        {XCVR_MODSEL, 0xffffffff},
        {XCVR_INTR_MSK, 0xffffffff},
        {XCVR_LPMODE, 0xffffffff},
    };
    // Under the lock from the first write: the terminator may already run.
    pthread_mutex_lock(&kel_xcvr_data_lock);
    int ret = 0;
    for (const auto &line : kLines)
        if ((ret = kel_xcvr_pin_bmap_write(line.sel, line.bmap)) < 0) break;
    if (ret == 0) {
        for (const auto &line : kLines) kel_xcvr_data_write(line.sel, line.bmap);
        kel_xcvr_data_write(XCVR_PRESENT, 0xffffffff);
        kel_xcvr_data_write(XCVR_INIT_DONE, 0);
    }
    pthread_mutex_unlock(&kel_xcvr_data_lock);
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

void rt_attr_init(pthread_attr_t *attr) {
    pthread_attr_init(attr);
    pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(attr, SCHED_FIFO);
    struct sched_param param = {};
    param.sched_priority = kRtPriority;
    pthread_attr_setschedparam(attr, &param);
}

// 0 or the positive error number of the start that failed.
int threads_start() {
    pthread_attr_t attr;
    rt_attr_init(&attr);
    int ret = 0;
    for (int i = 0; i < xcvrirq_data_num && ret == 0; i++) {
        xcvrirq_entry &row = xcvrirq_data[i];
        if (row.thread == nullptr) continue;
        if ((ret = pthread_create(&row.tid, &attr, row.thread, &row)) != 0)
            syslog(kWarn, "Failed to create pthread to headle transceiver interrupt (%s)\n",
                   strerror(ret));
    }
    if (ret == 0 && (ret = pthread_create(&polld_tid, &attr, kel_xcvr_polld, nullptr)) != 0)
        syslog(kWarn, "Failed to create pthread for polling transceiver present (%s)\n",
               strerror(ret));
    pthread_attr_destroy(&attr);
    return ret;
}

// Returns the failure that ends the daemon: a positive errno from the receive,
// a negative code from the handling.
int event_loop(const xcvrirq_entry &row) {
    for (;;) {
        kel_xcvr_msg msg = {};
        if (mq_receive(row.msq_id, reinterpret_cast<char *>(&msg), sizeof(msg), nullptr) < 0) {
            int err = errno;
            if (err == EINTR) continue;
            syslog(kWarn, "Failed to receive message from %s (%s)\n", row.msq_name, strerror(err));
            return err;
        }
        int ret = kel_xcvr_event_handle(msg.bmap);
        if (ret < 0) return ret;
    }
}

}  // namespace

int kel_xcvr_servd_main() {
    if (kel_xcvr_mutex_init() < 0) return 1;
    process_setup();
    int ret = lines_init();
    if (ret < 0) quit(ret);
    if ((ret = queues_create()) < 0) quit(ret);
    if ((ret = threads_start()) != 0) quit(ret);
    quit(event_loop(xcvrirq_data[0]));
}
