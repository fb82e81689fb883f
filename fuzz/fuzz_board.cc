#include "fuzz_board.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mqueue.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr size_t kPathMax = 256;
constexpr size_t kKnownMax = 256;

bool on_tmpfs(const char *path) {
    struct statfs fs;
    return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

[[noreturn]] void die(const char *what, const char *path, int err) {
    fprintf(stderr, "fuzz: %s %s: %s\n", what, path, strerror(err));
    exit(1);
}

void parents_make(const char *path) {
    char dir[kPathMax];
    snprintf(dir, sizeof(dir), "%s", path);
    for (char *p = strchr(dir + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
        *p = '\0';
        if (mkdir(dir, 0755) < 0 && errno != EEXIST) die("mkdir", dir, errno);
        *p = '/';
    }
}

// The last text written to each path, so that unchanged values cost no write.
struct known_file {
    char path[kPathMax];
    char text[32];
};
known_file known[kKnownMax];
size_t known_num;

known_file *known_of(const char *path) {
    for (size_t i = 0; i < known_num; i++)
        if (strcmp(known[i].path, path) == 0) return &known[i];
    if (known_num == kKnownMax) return nullptr;
    known_file *k = &known[known_num++];
    snprintf(k->path, sizeof(k->path), "%s", path);
    k->text[0] = '\0';
    return k;
}

}  // namespace

void fuzz_board_require_sandbox(const char *target) {
    const char *shadows[] = {"/sys/bus", "/dev", "/run", "/etc/init.d"};
    for (const char *dir : shadows) {
        if (on_tmpfs(dir)) continue;
        fprintf(stderr, "%s: %s is not a tmpfs shadow; run it with vboard-sandbox\n", target, dir);
        exit(1);
    }
}

void fuzz_board_put(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        parents_make(path);
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) die("open", path, errno);
    struct statfs fs;
    if (fstatfs(fd, &fs) < 0 || fs.f_type != TMPFS_MAGIC) die("refusing a non-tmpfs", path, EXDEV);
    size_t len = strlen(text);
    if (write(fd, text, len) != static_cast<ssize_t>(len)) die("write", path, errno);
    close(fd);
}

void fuzz_board_update(const char *path, const char *text) {
    known_file *k = known_of(path);
    if (k != nullptr && k->text[0] != '\0' && strcmp(k->text, text) == 0) return;
    fuzz_board_put(path, text);
    if (k != nullptr) snprintf(k->text, sizeof(k->text), "%s", text);
}

void fuzz_board_put_hex(const char *path, uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%x\n", value);
    fuzz_board_update(path, text);
}

void fuzz_board_put_dec(const char *path, int32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%d\n", value);
    fuzz_board_update(path, text);
}

void fuzz_board_script(const char *path) {
    fuzz_board_put(path, "#!/bin/sh\nexit 0\n");
    if (chmod(path, 0755) < 0) die("chmod", path, errno);
}

void fuzz_board_queue(const char *name, long msgsize) {
    mq_unlink(name);
    struct mq_attr attr = {};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = msgsize;
    mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) die("mq_open", name, errno);
    mq_close(q);
}
