#include "kel_xcvr_diag.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "kel_sys_serv_log.h"
#include "kel_sys_serv_publish.h"
#include "kel_xcvr_access.h"
#include "kel_xcvr_diag_data.h"

kel_xcvr_port_data kel_xcvr_ports[XCVRIRQ_DATA_NUM];

namespace {

// 32 ports at their longest (every string byte escaped, every flag raised and
// counted to 4294967295) come to about 190 kB.
constexpr size_t kFileSize = 256 * 1024;
char file_buf[kFileSize];

int64_t anchor_ns;
int wake_fd = -1;
// Set while publishing fails, so that an outage is logged once.
bool publish_failing;
kel_xcvr_publish_info info;

constexpr uint8_t kPageSelect = 127;
constexpr uint8_t kInitFlagByte = 6 - XCVR_DIAG_FIRST;

double realtime_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The first slot of row at or after t.
int64_t slot_at_or_after(int row, int64_t t) {
    int64_t first = anchor_ns + row * (KEL_XCVR_DIAG_PERIOD_NS / XCVRIRQ_DATA_NUM);
    if (t <= first) return first;
    int64_t n = (t - first + KEL_XCVR_DIAG_PERIOD_NS - 1) / KEL_XCVR_DIAG_PERIOD_NS;
    return first + n * KEL_XCVR_DIAG_PERIOD_NS;
}

// The start of the cycle a time falls in.
int64_t cycle_of(int64_t t) {
    return anchor_ns + (t - anchor_ns) / KEL_XCVR_DIAG_PERIOD_NS * KEL_XCVR_DIAG_PERIOD_NS;
}

// Writes the file; a failure is logged once until a write succeeds again. A
// directory that went (or never came) is made again first.
void publish() {
    size_t len = kel_xcvr_diag_render(info, realtime_s(), file_buf, sizeof(file_buf));
    int ret = len == 0 ? -ENOSPC : kel_publish(KEL_XCVR_PUBLISH_DIR, KEL_XCVR_PUBLISH_NAME, file_buf, len);
    if (ret < 0 && !publish_failing)
        syslog(KEL_LOG_WARN, "Failed to publish %s/%s (%s), transceiver data not published\n",
               KEL_XCVR_PUBLISH_DIR, KEL_XCVR_PUBLISH_NAME, strerror(-ret));
    publish_failing = ret < 0;
}

// Readable now: present, set up, not left masked, its interrupt let through.
bool readable(int row) {
    uint32_t bit = 1u << row;
    kel_xcvr_data_lock.lock();
    uint32_t present, done, held, msk;
    kel_xcvr_data_read(XCVR_PRESENT, &present);
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    kel_xcvr_data_read(XCVR_INTR_HELD, &held);
    kel_xcvr_data_read(XCVR_INTR_MSK, &msk);
    kel_xcvr_data_lock.unlock();
    return (present & bit) == 0 && (done & bit) != 0 && (held & bit) == 0 && (msk & bit) != 0;
}

void forget(kel_xcvr_port_data &d) {
    kel_xcvr_setup_result setup = d.setup;
    memset(&d, 0, sizeof(d));
    d.setup = setup;
    d.next_ns = KEL_XCVR_DIAG_NONE;
}

void read_failed(int row, int err, uint8_t byte, const char *what) {
    kel_xcvr_port_data &d = kel_xcvr_ports[row];
    int port = xcvrirq_data[row].port;
    d.read_errors++;
    d.last_errno = err;
    d.last_error_byte = byte;
    d.last_error_what = what;
    d.last_error_at = realtime_s();
    d.stale = true;
    // One line above debug per outage, once it outlasts a cycle: a module
    // pulled mid-read is gone from the caches before its next slot.
    if (++d.fail_run == 1)
        syslog(KEL_LOG_DEBUG, "Port %d transceiver %s read failed at byte %u (%s)\n", port, what,
               byte, strerror(err));
    else if (!d.warned) {
        d.warned = true;
        syslog(KEL_LOG_WARN, "Port %d transceiver %s cannot be read (%s), its data is stale\n",
               port, what, strerror(err));
    }
}

void read_passed(int row) {
    kel_xcvr_port_data &d = kel_xcvr_ports[row];
    d.fail_run = 0;
    d.stale = false;
    if (d.warned)
        syslog(KEL_LOG_WARN, "Port %d transceiver can be read again\n", xcvrirq_data[row].port);
    d.warned = false;
}

// *got: the bytes read in whole transfers before a failure (len on success).
int region(int row, uint8_t reg, uint8_t *buf, size_t len, const char *what,
           size_t *got = nullptr) {
    uint8_t at = reg;
    int ret = kel_xcvr_i2c_read_region(xcvrirq_data[row].bus, kel_xcvr_addr, reg, buf, len, &at);
    if (ret < 0) read_failed(row, -ret, at, what);
    if (got) *got = ret == 0 ? len : static_cast<size_t>(at - reg);
    return ret;
}

// Page 03h 128-199, then page 00h again, whatever the read did.
int thresholds_read(int row, kel_xcvr_port_data &d) {
    uint8_t bus = xcvrirq_data[row].bus;
    int ret = kel_xcvr_i2c_write(bus, kel_xcvr_addr, kPageSelect, XCVR_THR_PAGE);
    if (ret < 0) {
        read_failed(row, -ret, kPageSelect, "thresholds");
        return ret;
    }
    ret = region(row, XCVR_THR_FIRST, d.thr, XCVR_THR_LEN, "thresholds");
    int back = kel_xcvr_i2c_write(bus, kel_xcvr_addr, kPageSelect, 0);
    // Left on page 03h, the next inventory read selects page 00h first.
    d.page_unsure = back < 0;
    if (ret < 0) return ret;
    if (back < 0) {
        read_failed(row, -back, kPageSelect, "thresholds");
        return back;
    }
    d.have_thresholds = true;
    d.thresholds_at = realtime_s();
    return 0;
}

// Lower 0-2 and page 00h 128-223 (read once more on a check code mismatch),
// then the thresholds where the module has them.
int inventory_read(int row, kel_xcvr_port_data &d) {
    if (d.page_unsure) {
        int ret = kel_xcvr_i2c_write(xcvrirq_data[row].bus, kel_xcvr_addr, kPageSelect, 0);
        if (ret < 0) {
            read_failed(row, -ret, kPageSelect, "inventory");
            return ret;
        }
        d.page_unsure = false;
    }
    int ret = region(row, XCVR_ID_FIRST, d.id, XCVR_ID_LEN, "inventory");
    for (int attempt = 0; ret == 0 && attempt < 2; attempt++) {
        ret = region(row, XCVR_INV_FIRST, d.inv, XCVR_INV_LEN, "inventory");
        d.cc_base_ok = kel_xcvr_cc_base_ok(d.inv);
        d.cc_ext_ok = kel_xcvr_cc_ext_ok(d.inv);
        if (d.cc_base_ok && d.cc_ext_ok) break;
    }
    if (ret < 0) return ret;
    d.have_inventory = true;
    d.inventory_at = realtime_s();
    if (!d.cc_base_ok || !d.cc_ext_ok) {
        read_failed(row, EBADMSG, d.cc_base_ok ? 223 : 191, "inventory");
        return -EBADMSG;
    }
    if (!kel_xcvr_flat_mem(d.id[2]) && kel_xcvr_monitors(d.inv)) return thresholds_read(row, d);
    return 0;
}

// Bytes 3-57: flags raised since the previous read, counted, and the monitors.
// The flags clear when read, so those of a read that failed further on are
// counted all the same, and *init_flag tells whether it took the module's
// initialisation-complete flag away.
int monitors_read(int row, kel_xcvr_port_data &d, bool *init_flag) {
    uint8_t diag[XCVR_DIAG_LEN];
    size_t got = 0;
    int ret = region(row, XCVR_DIAG_FIRST, diag, XCVR_DIAG_LEN, "diagnostics", &got);
    size_t flag_bytes = got < XCVR_FLAG_BYTES ? got : XCVR_FLAG_BYTES;
    for (size_t f = 0; f < flag_bytes * 8; f++)
        if ((diag[f / 8] >> (f % 8)) & 1) d.flag_count[f]++;
    *init_flag = got > kInitFlagByte && (diag[kInitFlagByte] & 0x01) != 0;
    if (ret < 0) return ret;
    memcpy(d.diag, diag, sizeof(diag));
    d.have_monitors = true;
    d.monitors_at = realtime_s();
    return 0;
}

// One port's read at its slot; the ports whose init flag it took.
uint32_t port_read(int row) {
    kel_xcvr_port_data &d = kel_xcvr_ports[row];
    int ret = 0;
    if (d.inventory_due) {
        ret = inventory_read(row, d);
        // A bad check code is published as read; the rest waits for a good one.
        if (ret == 0) d.inventory_due = false;
    }
    bool monitored = d.have_inventory && kel_xcvr_monitors(d.inv);
    bool init_flag = false;
    if ((ret == 0 || ret == -EBADMSG) && monitored && monitors_read(row, d, &init_flag) < 0) ret = -1;
    if (ret == 0) read_passed(row);
    return init_flag ? 1u << row : 0;
}

kel_xcvr_port_state state_of(int row, uint32_t present, uint32_t done, uint32_t held) {
    uint32_t bit = 1u << row;
    if (present & bit) return kel_xcvr_port_state::empty;
    if (held & bit) return kel_xcvr_port_state::left_masked;
    if (done & bit) return kel_xcvr_port_state::set_up;
    if (kel_xcvr_ports[row].setup == kel_xcvr_setup_result::failed)
        return kel_xcvr_port_state::setup_failed;
    return kel_xcvr_port_state::not_ready;
}

}  // namespace

int64_t kel_xcvr_diag_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int kel_xcvr_diag_init() {
    anchor_ns = kel_xcvr_diag_now();
    for (auto &d : kel_xcvr_ports) forget(d);
    info.pid = static_cast<long>(getpid());
    info.started_at = realtime_s();
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        syslog(KEL_LOG_WARN, "Failed to create the transceiver wake-up (%s)\n", strerror(errno));
    int ret = kel_publish_dir(KEL_XCVR_PUBLISH_DIR);
    if (ret < 0)
        syslog(KEL_LOG_WARN, "Failed to create %s (%s), transceiver data not published\n",
               KEL_XCVR_PUBLISH_DIR, strerror(-ret));
    publish_failing = ret < 0;  // the first write's failure is the same outage
    publish();
    return 0;
}

int kel_xcvr_diag_wake_fd() {
    return wake_fd;
}

void kel_xcvr_diag_wake() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    // A full counter still wakes the loop: nothing is lost.
    ssize_t n = write(wake_fd, &one, sizeof(one));
    (void)n;
}

void kel_xcvr_diag_setup_result(int row, kel_xcvr_setup_result result) {
    kel_xcvr_port_data &d = kel_xcvr_ports[row];
    forget(d);
    d.setup = result;
    if (result != kel_xcvr_setup_result::done) return;
    d.inventory_due = true;
    d.next_ns = slot_at_or_after(row, kel_xcvr_diag_now() + KEL_XCVR_DIAG_SETTLE_NS);
}

void kel_xcvr_diag_sync() {
    if (wake_fd >= 0) {
        uint64_t n;
        ssize_t got = read(wake_fd, &n, sizeof(n));
        (void)got;
    }
    kel_xcvr_data_lock.lock();
    uint32_t present, done, held;
    kel_xcvr_data_read(XCVR_PRESENT, &present);
    kel_xcvr_data_read(XCVR_INIT_DONE, &done);
    kel_xcvr_data_read(XCVR_INTR_HELD, &held);
    kel_xcvr_data_lock.unlock();
    bool changed = false;
    int64_t now = kel_xcvr_diag_now();
    for (int row = 0; row < XCVRIRQ_DATA_NUM; row++) {
        kel_xcvr_port_data &d = kel_xcvr_ports[row];
        kel_xcvr_port_state s = state_of(row, present, done, held);
        if (s == d.state) continue;
        changed = true;
        kel_xcvr_port_state was = d.state;
        bool kept = (was == kel_xcvr_port_state::set_up && s == kel_xcvr_port_state::left_masked) ||
                    (was == kel_xcvr_port_state::left_masked && s == kel_xcvr_port_state::set_up);
        if (!kept && s != kel_xcvr_port_state::set_up) forget(d);
        if (s == kel_xcvr_port_state::empty) d.setup = kel_xcvr_setup_result::none;
        d.state = s;
        // Let through again after a retry: read from its next slot on.
        if (kept && s == kel_xcvr_port_state::set_up) d.next_ns = slot_at_or_after(row, now);
        if (!kept && s == kel_xcvr_port_state::set_up && d.next_ns == KEL_XCVR_DIAG_NONE) {
            d.inventory_due = true;
            d.next_ns = slot_at_or_after(row, now + KEL_XCVR_DIAG_SETTLE_NS);
        }
    }
    if (changed) publish();
}

int64_t kel_xcvr_diag_next_due() {
    int64_t due = KEL_XCVR_DIAG_NONE;
    for (const auto &d : kel_xcvr_ports)
        if (d.state == kel_xcvr_port_state::set_up && d.next_ns < due) due = d.next_ns;
    return due;
}

uint32_t kel_xcvr_diag_run(int64_t now) {
    int row = -1;
    for (int r = 0; r < XCVRIRQ_DATA_NUM; r++) {
        const kel_xcvr_port_data &d = kel_xcvr_ports[r];
        if (d.state == kel_xcvr_port_state::set_up && d.next_ns <= now &&
            (row < 0 || d.next_ns < kel_xcvr_ports[row].next_ns))
            row = r;
    }
    if (row < 0) return 0;
    kel_xcvr_port_data &d = kel_xcvr_ports[row];
    int64_t slot = d.next_ns;
    // The next slot after this one; one fallen behind by more than a cycle
    // starts from now, never catching up with a burst.
    d.next_ns = slot_at_or_after(row, slot + 1 > now ? slot + 1 : now);
    uint32_t taken = readable(row) ? port_read(row) : 0;
    // Masked meanwhile by an interrupt thread, the port's message is on its
    // way and handles it: handled here too, it would be handled twice.
    if (taken != 0 && !readable(row)) taken = 0;
    // The end of a cycle: no other port is due in the cycle of this slot.
    if (kel_xcvr_diag_next_due() >= cycle_of(slot) + KEL_XCVR_DIAG_PERIOD_NS) publish();
    return taken;
}
