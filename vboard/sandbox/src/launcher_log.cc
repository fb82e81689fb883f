// The syslog capture of vboard-sandbox, written out one line at a time.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "launcher.h"

namespace vboard::launcher {

std::string format_log_line(const LogLine &line) {
    std::string out = "<" + std::to_string(line.priority) + "> " + line.ident + ": ";
    size_t end = line.text.size();
    if (end > 0 && line.text[end - 1] == '\n') --end;
    for (size_t i = 0; i < end; ++i) {
        if (line.text[i] == '\n')
            out += "#012";
        else
            out += line.text[i];
    }
    return out;
}

int open_log(const std::string &where) {
    if (where.empty()) return -1;
    if (where == "-") return STDERR_FILENO;
    int fd = open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + where);
    return fd;
}

void write_log_line(int fd, const std::string &line) {
    std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk or a reader gone: the line is lost
        done += static_cast<size_t>(n);
    }
}

}  // namespace vboard::launcher
