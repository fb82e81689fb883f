/*
 * Content goes into a temporary file beside its target and is renamed into place only once every
 * earlier step has succeeded. The directory is made only after an attempt has failed with -ENOENT,
 * so the usual call spends nothing on checking it.
 */
#include "kel_sys_serv_publish.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kel_fd.h"

int kel_publish_dir(const char *dir) {
    if (mkdir(dir, 0755) == 0) return 0;
    if (errno != EEXIST) return -errno;
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(dir, &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

namespace {

int write_all(int fd, const char *content, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, content + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        // A short write resumes where it stopped: 4 of 10 bytes taken leaves 6, from offset 4.
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int kel_publish_file(const char *dir, const char *name, const char *content, size_t len) {
    char path[PATH_MAX];
    char tmp[PATH_MAX];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return -ENAMETOOLONG;
    // Hidden and with a suffix of its own, so that a reader that lists the
    // directory for *.json never opens it half written.
    n = snprintf(tmp, sizeof(tmp), "%s/.%s.XXXXXX", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp)) return -ENAMETOOLONG;
    kel_fd fd(mkostemp(tmp, O_CLOEXEC));
    if (!fd.ok()) return -errno;
    int r = write_all(fd.get(), content, len);
    // mkostemp makes it 0600; readers run as other users.
    if (r == 0 && fchmod(fd.get(), 0644) != 0) r = -errno;
    // Closed before the rename because close can report a write error; an earlier error in r is
    // kept.
    if (close(fd.release()) != 0 && r == 0) r = -errno;
    if (r == 0 && rename(tmp, path) != 0) r = -errno;
    if (r != 0) unlink(tmp);
    return r;
}

int kel_publish(const char *dir, const char *name, const char *content, size_t len) {
    int r = kel_publish_file(dir, name, content, len);
    // One retry only; if dir cannot be made, the first -ENOENT is returned.
    if (r == -ENOENT && kel_publish_dir(dir) == 0) r = kel_publish_file(dir, name, content, len);
    return r;
}
