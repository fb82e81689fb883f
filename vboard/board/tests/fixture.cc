#include "fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vboard::test {

int write_once(const std::string &path, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::write(fd, bytes.data(), bytes.size()) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

int read_once(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    int err = n < 0 ? errno : 0;
    ::close(fd);
    out.assign(buf, n < 0 ? 0 : static_cast<size_t>(n));
    return err;
}

std::string read_text(const std::string &path) {
    std::string out;
    return read_once(path, out) == 0 ? out : std::string();
}

int open_errno(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace vboard::test
