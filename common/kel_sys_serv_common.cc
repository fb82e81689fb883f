#include "kel_sys_serv_common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kel_fd.h"
#include "kel_sys_serv_log.h"

namespace {

// Opens, reads once and closes. buf gets the bytes read followed by a NUL, so a
// parse never runs past what the attribute gave. Returns the count or a negated errno.
int read_once(const char *path, char (&buf)[KEL_SYS_SERV_READ_MAX + 1]) {
    memset(buf, 0, sizeof(buf));
    kel_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return kel_log_errno(KEL_LOG_WARN, errno, "Failed to open %s (%s)\n", path);
    ssize_t n = read(fd.get(), buf, KEL_SYS_SERV_READ_MAX);
    if (n < 0) return kel_log_errno(KEL_LOG_WARN, errno, "Failed to read %s (%s)\n", path);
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
    kel_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.ok()) return kel_log_errno(KEL_LOG_WARN, errno, "Failed to open %s (%s)\n", path);
    // A short count is not a failure: the driver took what it wanted.
    if (write(fd.get(), buf, count < 0 ? 0 : static_cast<size_t>(count)) < 0)
        return kel_log_errno(KEL_LOG_WARN, errno, "Failed to write %s (%s)\n", path);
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
        return kel_log_errno(KEL_LOG_WARN, ENAMETOOLONG, "Failed to compose path in %s (%s)\n",
                             dir);
    }
    memcpy(name, buf, len + 1);

    struct dirent **list = nullptr;
    int count = scandir(dir, &list, nullptr, alphasort);
    if (count < 0) return kel_log_errno(KEL_LOG_WARN, errno, "Failed to scandir %s (%s)\n", dir);
    int ret = count - 1;
    if (count <= 2) {
        // The text is that of the error number equal to the entry count.
        syslog(KEL_LOG_WARN, "Failed to find folder hwmon (%s)\n", strerror(count));
        ret = -ENXIO;
    } else {
        char path[KEL_SYS_SERV_PATH_MAX * 4];
        int n = snprintf(path, sizeof(path), "%s/%s/%s", dir, list[count - 1]->d_name, name);
        if (n < 0 || static_cast<size_t>(n) >= size) {
            ret = kel_log_errno(KEL_LOG_WARN, ENAMETOOLONG, "Failed to compose path in %s (%s)\n",
                                dir);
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
