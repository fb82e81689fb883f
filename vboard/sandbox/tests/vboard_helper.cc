// A stand-in process for the sandbox's tests:
//   exit N | pause | daemon | log N IDENT | stdio FILE | sanreport | as-nobody OUT PROG ARGS...
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

int log_lines(int n, const char *ident) {
    openlog(ident, 0, LOG_USER);
    for (int i = 0; i < n; ++i) syslog(LOG_USER | LOG_DEBUG, "line %d\n", i);
    return 0;
}

int stdio_targets(const char *file) {
    std::string out;
    for (int fd = 0; fd < 3; ++fd) {
        char link[32], target[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        target[n < 0 ? 0 : n] = '\0';
        out += std::string(target) + "\n";
    }
    FILE *f = fopen(file, "we");
    if (f == nullptr) return 1;
    fputs(out.c_str(), f);
    return fclose(f) == 0 ? 0 : 1;
}

// Leaves a file with text where a sanitizer would put its report.
int fake_report(const char *text) {
    const char *opts = getenv("ASAN_OPTIONS");
    const char *at = opts != nullptr ? strstr(opts, "log_path=") : nullptr;
    if (at == nullptr) return 1;
    std::string path = std::string(at + 9);
    path = path.substr(0, path.find(':')) + "." + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) return 1;
    fputs(text, f);
    return fclose(f) == 0 ? 0 : 1;
}

int as_nobody(char **argv) {
    int fd = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) return 1;
    if (setgid(65534) < 0 || setuid(65534) < 0) return 1;
    execv(argv[1], argv + 1);
    return 127;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc == 3) return atoi(argv[2]);
    if (mode == "pause") {
        for (;;) pause();
    }
    if (mode == "daemon") {
        if (daemon(0, 0) < 0) return 1;
        for (;;) pause();
    }
    if (mode == "log" && argc == 4) return log_lines(atoi(argv[2]), argv[3]);
    if (mode == "stdio" && argc == 3) return stdio_targets(argv[2]);
    if (mode == "sanreport" && argc == 3) return fake_report(argv[2]);
    if (mode == "as-nobody" && argc >= 4) return as_nobody(argv + 2);
    fprintf(stderr, "vboard_helper: bad arguments\n");
    return 2;
}
