#include "kel_sys_serv_gpe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "kel_board_paths.h"
#include "kel_fd.h"
#include "kel_gpe_line_scanner.h"
#include "kel_sys_serv_log.h"

namespace {

// The positive errno, after its message.
int fail(int32_t gpe, const char *what, int err) {
    return -kel_log_errno(KEL_LOG_WARN, err, "Failed to %s ACPI socket for GPE%.2X (%s)\n", what,
                          gpe);
}

// 0, or the positive errno after the failure message (quiet: no message, and
// no socket left open).
int acpid_connect(kel_gpe_listener *l, bool quiet) {
    l->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->sock < 0) return quiet ? errno : fail(l->gpe, "open", errno);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", KEL_ACPID_SOCKET);
    if (connect(l->sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0) return 0;
    int err = errno;
    if (!quiet) return fail(l->gpe, "connect", err);
    close(l->sock);
    l->sock = -1;
    return err;
}

// acpid went away (a restart, an upgrade): the receive saw the connection end.
bool connection_lost(int ret) {
    return ret == ECONNRESET || ret == EPIPE;
}

// An outage of acpid, from the lost connection until one has stayed up: a
// line came on it, or kStableS passed without an error. Connections that end
// sooner (an acpid that crash-loops, accepting and dropping) are part of the
// outage: they are not logged, and the wait before the next attempt goes on
// growing, 100 ms doubling to 2 s.
struct outage {
    static constexpr useconds_t kFirstUs = 100 * 1000, kMaxUs = 2000 * 1000;
    static constexpr time_t kStableS = 3;
    bool on = false;
    useconds_t delay = kFirstUs;
    struct timespec connected = {};
    time_t timeout = 0;  // the receive timeout set on the socket
};

time_t seconds_since(const struct timespec &t) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec - t.tv_sec;
}

void outage_over(kel_gpe_listener *l, outage *o) {
    if (!o->on) return;
    o->on = false;
    o->delay = outage::kFirstUs;
    syslog(KEL_LOG_WARN, "Reconnected ACPI socket for GPE%.2X\n", l->gpe);
}

// Until acpid accepts again, silently. The first wait lets a dying acpid go:
// its socket still takes connections.
void acpid_reconnect(kel_gpe_listener *l, outage *o) {
    close(l->sock);
    l->sock = -1;
    do {
        usleep(o->delay);
        o->delay = o->delay * 2 < outage::kMaxUs ? o->delay * 2 : outage::kMaxUs;
    } while (acpid_connect(l, true) != 0);
    clock_gettime(CLOCK_MONOTONIC, &o->connected);
    o->timeout = 0;  // a new socket
}

// A receive timeout on the socket; 0 for none. Set only when it changes.
void receive_timeout_set(kel_gpe_listener *l, outage *o, time_t seconds) {
    if (o->timeout == seconds) return;
    struct timeval tv = {};
    tv.tv_sec = seconds;
    setsockopt(l->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    o->timeout = seconds;
}

// Waits until the expected line has arrived. Bytes left after it stay in buf for
// the next wait. Returns 0 or the positive errno of the receive (logged unless
// an outage is on); EAGAIN, without a message, when a receive timeout ran out.
int wait_event(kel_gpe_listener *l, outage *o, kel_gpe_line_scanner *sc, char *buf, size_t *n,
               size_t *pos) {
    while (!kel_gpe_line_scan(sc, l->line, buf, *n, pos)) {
        memset(buf, 0, KEL_GPE_LINE_SIZE);
        *pos = 0;
        *n = 0;
        ssize_t got = recv(l->sock, buf, KEL_GPE_LINE_SIZE, 0);
        int err = got == 0 ? ECONNRESET : errno;
        if (got > 0) {
            *n = static_cast<size_t>(got);
            outage_over(l, o);
        } else if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            return EAGAIN;
        } else if (got == 0 || err != EINTR) {
            return o->on ? err : fail(l->gpe, "receive", err);
        }
    }
    return 0;
}

// Waits for the next event; EAGAIN only when rearm's second ran out. While an
// outage is on the wait wakes every second to see whether the connection has
// stayed up long enough to end it.
int next_event(kel_gpe_listener *l, outage *o, bool rearm, kel_gpe_line_scanner *sc, char *buf,
               size_t *n, size_t *pos) {
    for (;;) {
        receive_timeout_set(l, o, rearm || o->on ? 1 : 0);
        int ret = wait_event(l, o, sc, buf, n, pos);
        if (ret != EAGAIN || rearm) return ret;
        if (seconds_since(o->connected) >= outage::kStableS) outage_over(l, o);
    }
}

// Enable, wait, disable, dispatch on a connected listener until a step fails.
// rearm: the connection is new and acpid may take it up only after it has
// relayed the line of the first enable; a second after it, with no line come,
// the GPE is disabled and enabled once more.
int listen_events(kel_gpe_listener *l, outage *o, kel_gpe_dispatch_fn dispatch, void *arg,
                  bool rearm) {
    int ret;
    char buf[KEL_GPE_LINE_SIZE] = {};
    size_t n = 0, pos = 0;
    kel_gpe_line_scanner sc;
    for (;;) {
        if ((ret = kel_sys_serv_gpe_event_write(l->gpe, 1)) < 0) return ret;
        ret = next_event(l, o, rearm, &sc, buf, &n, &pos);
        if (rearm) {
            rearm = false;
            if (ret == EAGAIN) {
                kel_sys_serv_gpe_event_write(l->gpe, KEL_GPE_QUIET_DISABLE);
                continue;
            }
        }
        if (ret != 0) return ret;
        if ((ret = kel_sys_serv_gpe_event_write(l->gpe, 0)) < 0) return ret;
        if ((ret = dispatch(l->line, arg)) < 0) return ret;
    }
}

}  // namespace

int kel_sys_serv_gpe_event_write(int32_t gpe, int32_t value) {
    char path[64];
    snprintf(path, sizeof(path), KEL_GPE_PATH_FMT, gpe);
    kel_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.ok()) return kel_log_errno(KEL_LOG_WARN, errno, "Failed to open %s (%s)\n", path);
    char cmd[KEL_GPE_CMD_SIZE] = {};
    if (value == 1)
        memcpy(cmd, "enable\n", 7);
    else if (value == 0 || value == KEL_GPE_QUIET_DISABLE)
        memcpy(cmd, "disable\n", 8);
    else
        snprintf(cmd, sizeof(cmd), "%d", 0);
    if (write(fd.get(), cmd, sizeof(cmd)) < 0 && value != KEL_GPE_QUIET_DISABLE)
        return kel_log_errno(KEL_LOG_WARN, errno, "Failed to write %s (%s)\n", path);
    return 0;
}

namespace {

int serve(int32_t gpe, kel_gpe_dispatch_fn dispatch, void *arg, bool reconnect) {
    kel_gpe_listener l = {};
    l.gpe = gpe;
    l.sock = -1;
    snprintf(l.line, sizeof(l.line), KEL_GPE_LINE_FMT, gpe);
    kel_sys_serv_gpe_event_write(gpe, KEL_GPE_QUIET_DISABLE);
    int ret = acpid_connect(&l, false);
    outage o;
    bool rearm = false;
    while (ret == 0) {
        ret = listen_events(&l, &o, dispatch, arg, rearm);
        if (!reconnect || !connection_lost(ret)) break;
        if (!o.on) syslog(KEL_LOG_WARN, "Lost ACPI socket for GPE%.2X, reconnecting\n", gpe);
        o.on = true;
        acpid_reconnect(&l, &o);
        // Disabled first, so that the enable to come raises an event still pending.
        kel_sys_serv_gpe_event_write(gpe, KEL_GPE_QUIET_DISABLE);
        rearm = true;
        ret = 0;
    }
    if (l.sock >= 0) close(l.sock);
    return ret;
}

}  // namespace

int kel_sys_serv_gpe_event_loop(int32_t gpe, kel_gpe_dispatch_fn dispatch, void *arg) {
    return serve(gpe, dispatch, arg, false);
}

int kel_sys_serv_gpe_event_serve(int32_t gpe, kel_gpe_dispatch_fn dispatch, void *arg) {
    return serve(gpe, dispatch, arg, true);
}
