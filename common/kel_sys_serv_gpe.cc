#include "kel_sys_serv_gpe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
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

// Until acpid accepts again: 100 ms, doubling to 2 s between attempts. The
// first wait lets a dying acpid go: its socket still takes connections.
void acpid_reconnect(kel_gpe_listener *l) {
    constexpr useconds_t kFirstUs = 100 * 1000, kMaxUs = 2000 * 1000;
    close(l->sock);
    l->sock = -1;
    useconds_t delay = kFirstUs;
    do {
        usleep(delay);
        delay = delay * 2 < kMaxUs ? delay * 2 : kMaxUs;
    } while (acpid_connect(l, true) != 0);
}

// A receive timeout on the socket; 0 for none.
void receive_timeout_set(int sock, time_t seconds) {
    struct timeval tv = {};
    tv.tv_sec = seconds;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Waits until the expected line has arrived. Bytes left after it stay in buf for
// the next wait. Returns 0 or the positive errno of the receive; EAGAIN, without
// a message, when a receive timeout ran out.
int wait_event(kel_gpe_listener *l, kel_gpe_line_scanner *sc, char *buf, size_t *n, size_t *pos) {
    while (!kel_gpe_line_scan(sc, l->line, buf, *n, pos)) {
        memset(buf, 0, KEL_GPE_LINE_SIZE);
        *pos = 0;
        *n = 0;
        ssize_t got = recv(l->sock, buf, KEL_GPE_LINE_SIZE, 0);
        if (got > 0) {
            *n = static_cast<size_t>(got);
        } else if (got == 0) {
            return fail(l->gpe, "receive", ECONNRESET);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return EAGAIN;
        } else if (errno != EINTR) {
            return fail(l->gpe, "receive", errno);
        }
    }
    return 0;
}

// Enable, wait, disable, dispatch on a connected listener until a step fails.
// rearm: the connection is new and acpid may take it up only after it has
// relayed the line of the first enable; a second after it, with no line come,
// the GPE is disabled and enabled once more.
int listen_events(kel_gpe_listener *l, kel_gpe_dispatch_fn dispatch, void *arg, bool rearm) {
    constexpr time_t kRearmAfterS = 1;
    int ret;
    char buf[KEL_GPE_LINE_SIZE] = {};
    size_t n = 0, pos = 0;
    kel_gpe_line_scanner sc;
    if (rearm) receive_timeout_set(l->sock, kRearmAfterS);
    for (;;) {
        if ((ret = kel_sys_serv_gpe_event_write(l->gpe, 1)) < 0) return ret;
        ret = wait_event(l, &sc, buf, &n, &pos);
        if (rearm) {
            rearm = false;
            receive_timeout_set(l->sock, 0);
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
    bool rearm = false;
    while (ret == 0) {
        ret = listen_events(&l, dispatch, arg, rearm);
        if (!reconnect || !connection_lost(ret)) break;
        syslog(KEL_LOG_WARN, "Lost ACPI socket for GPE%.2X, reconnecting\n", gpe);
        acpid_reconnect(&l);
        syslog(KEL_LOG_WARN, "Reconnected ACPI socket for GPE%.2X\n", gpe);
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
