#include "kel_sys_serv_common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "kel_sys_serv_daemon.h"

namespace {

constexpr int kWarn = LOG_USER | LOG_WARNING;

// Opens, reads once and closes. buf gets the bytes read followed by a NUL, so a
// parse never runs past what the attribute gave. Returns the count or a negated errno.
int read_once(const char *path, char (&buf)[KEL_SYS_SERV_READ_MAX + 1]) {
    memset(buf, 0, sizeof(buf));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        syslog(kWarn, "Failed to open %s (%s)\n", path, strerror(err));
        return -err;
    }
    ssize_t n = read(fd, buf, KEL_SYS_SERV_READ_MAX);
    if (n < 0) {
        int err = errno;
        syslog(kWarn, "Failed to read %s (%s)\n", path, strerror(err));
        close(fd);
        return -err;
    }
    close(fd);
    return static_cast<int>(n);
}

int number_read(const char *path, int32_t *value, int base) {
    char buf[KEL_SYS_SERV_READ_MAX + 1];
    int n = read_once(path, buf);
    if (n < 0) return n;
    *value = static_cast<int32_t>(strtol(buf, nullptr, base));
    return 0;
}

}  // namespace

int kel_sys_serv_hex_read(const char *path, int32_t *value) {
    return number_read(path, value, 16);
}

int kel_sys_serv_dec_read(const char *path, int32_t *value) {
    return number_read(path, value, 10);
}

int kel_sys_serv_char_read(const char *path, char *buf) {
    char tmp[KEL_SYS_SERV_READ_MAX + 1];
    int n = read_once(path, tmp);
    if (n < 0) return n;
    memcpy(buf, tmp, static_cast<size_t>(n));
    return 0;
}

int kel_sys_serv_buf_write(const char *path, const void *buf, int32_t count) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        syslog(kWarn, "Failed to open %s (%s)\n", path, strerror(err));
        return -err;
    }
    // A short count is not a failure: the driver took what it wanted.
    if (write(fd, buf, count < 0 ? 0 : static_cast<size_t>(count)) < 0) {
        int err = errno;
        syslog(kWarn, "Failed to write %s (%s)\n", path, strerror(err));
        close(fd);
        return -err;
    }
    close(fd);
    return 0;
}

int kel_sys_serv_write(const char *path, int32_t value) {
    // "%d" cut to three characters; the rest of the field stays NUL.
    char field[KEL_SYS_SERV_DEC_FIELD] = {};
    snprintf(field, sizeof(field), "%d", value);
    return kel_sys_serv_buf_write(path, field, sizeof(field));
}

int kel_sys_serv_hwmon_path_find(const char *dir, char *buf, size_t size) {
    char name[KEL_SYS_SERV_ATTR_NAME_MAX + 1];
    size_t len = strnlen(buf, size);
    if (len > KEL_SYS_SERV_ATTR_NAME_MAX || len == size) {
        syslog(kWarn, "Failed to compose path in %s (%s)\n", dir, strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    memcpy(name, buf, len + 1);

    struct dirent **list = nullptr;
    int count = scandir(dir, &list, nullptr, alphasort);
    if (count < 0) {
        int err = errno;
        syslog(kWarn, "Failed to scandir %s (%s)\n", dir, strerror(err));
        return -err;
    }
    int ret = count - 1;
    if (count <= 2) {
        // The text is that of the error number equal to the entry count.
        syslog(kWarn, "Failed to find folder hwmon (%s)\n", strerror(count));
        ret = -ENXIO;
    } else {
        char path[KEL_SYS_SERV_PATH_MAX * 4];
        int n = snprintf(path, sizeof(path), "%s/%s/%s", dir, list[count - 1]->d_name, name);
        if (n < 0 || static_cast<size_t>(n) >= size) {
            syslog(kWarn, "Failed to compose path in %s (%s)\n", dir, strerror(ENAMETOOLONG));
            ret = -ENAMETOOLONG;
        } else {
            memcpy(buf, path, static_cast<size_t>(n) + 1);
        }
    }
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
    return ret;
}

int kel_sys_serv_file_exist(const char *path) {
    return access(path, F_OK) == 0 ? 0 : 1;
}

namespace {

// A thread still starting up when SIGTERM comes finds its queue removed by the
// terminator: no failure to report, the process is on its way out.
void msq_open_failed(const char *name, int err) {
    if (err == ENOENT && kel_sys_serv_terminating()) return;
    syslog(kWarn, "Failed to open message queue %s (%s)\n", name, strerror(err));
}

}  // namespace

int kel_sys_serv_msq_open(const char *name, mqd_t *mqd) {
    *mqd = mq_open(name, O_RDONLY | O_CLOEXEC);
    if (*mqd == static_cast<mqd_t>(-1)) {
        int err = errno;
        msq_open_failed(name, err);
        return -err;
    }
    return 0;
}

int kel_sys_serv_msq_send(mqd_t mqd, const char *msq_name, const void *msg, size_t len) {
    if (mq_send(mqd, static_cast<const char *>(msg), len, 0) == 0) return 0;
    int err = errno;
    if (err == EAGAIN)
        syslog(kWarn, "Message queue %s is full\n", msq_name);
    else
        syslog(kWarn, "Failed to send message to %s (%s)\n", msq_name, strerror(err));
    return -err;
}

long kel_sys_serv_msq_receive(mqd_t mqd, const char *msq_name, void *buf, size_t len) {
    memset(buf, 0, len);
    ssize_t n = mq_receive(mqd, static_cast<char *>(buf), len, nullptr);
    if (n >= 0) return n;
    int err = errno;
    syslog(kWarn, "Failed to receive message from %s (%s)\n", msq_name, strerror(err));
    return -err;
}

int kel_sys_serv_msq_post_open(const char *name, mqd_t *mqd) {
    mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) {
        int err = errno;
        msq_open_failed(name, err);
        return -err;
    }
    *mqd = q;
    return 0;
}
