// The attribute readers on a file holding the input: the numeric ones give
// what strtol gives on the same bytes cut at the 32 a read takes, the text
// one copies exactly those bytes and nothing more.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kel_sys_serv_common.h"

namespace {

char dir[] = "/dev/shm/kel-fuzz-attr.XXXXXX";
char path[sizeof(dir) + 8];

void cleanup() {
    unlink(path);
    rmdir(dir);
}

void attr_fill(const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        perror(path);
        abort();
    }
    close(fd);
}

void number_check(const char *what, int (*read_fn)(const char *, int32_t *), int base,
                  const char *text) {
    int32_t got = 0x5a5a5a5a;
    int ret = read_fn(path, &got);
    int32_t want = static_cast<int32_t>(strtol(text, nullptr, base));
    if (ret == 0 && got == want) return;
    fprintf(stderr, "%s: returned %d, value %d, strtol gives %d\n", what, ret, got, want);
    abort();
}

void char_check(const uint8_t *data, size_t n) {
    // Twice the size a caller hands in, so that a copy past 32 bytes shows.
    uint8_t buf[2 * KEL_SYS_SERV_READ_MAX];
    memset(buf, 0xa5, sizeof(buf));
    int ret = kel_sys_serv_char_read(path, reinterpret_cast<char *>(buf));
    bool same = ret == 0 && memcmp(buf, data, n) == 0;
    for (size_t i = n; i < sizeof(buf); i++) same = same && buf[i] == 0xa5;
    if (same) return;
    fprintf(stderr, "kel_sys_serv_char_read: returned %d, bytes differ from the %zu read\n", ret,
            n);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (mkdtemp(dir) == nullptr) {
        perror(dir);
        exit(1);
    }
    snprintf(path, sizeof(path), "%s/attr", dir);
    atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    attr_fill(data, size);
    size_t n = size < KEL_SYS_SERV_READ_MAX ? size : KEL_SYS_SERV_READ_MAX;
    char text[KEL_SYS_SERV_READ_MAX + 1] = {};
    memcpy(text, data, n);
    number_check("kel_sys_serv_hex_read", kel_sys_serv_hex_read, 16, text);
    number_check("kel_sys_serv_dec_read", kel_sys_serv_dec_read, 10, text);
    char_check(data, n);
    return 0;
}
