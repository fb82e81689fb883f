#include "net_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child.h"
#include "vboard/board.h"

namespace ops_test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int enter_private_loopback() {
    if (unshare(CLONE_NEWNET) != 0) return -errno;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (r == 0) r = ioctl(fd, SIOCSIFFLAGS, &ifr);
    r = r == 0 ? 0 : -errno;
    close(fd);
    return r;
}

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    int r = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0
                ? ntohs(a.sin_port)
                : -errno;
    close(fd);
    return r;
}

std::string http_get(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a = loopback(port);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
        }
    }
    close(fd);
    return out;
}

bool scrape_textfiles(const std::string &exporter, const std::string &dir,
                      const std::function<bool(const std::string &)> &until, std::string &page) {
    int port = free_loopback_port();
    if (port < 0) return false;
    Child node({exporter, "--collector.disable-defaults", "--collector.textfile",
                "--collector.textfile.directory=" + dir,
                "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    bool ok = vboard::wait_until([&] {
        page = http_get(port, "/metrics");
        return until(page);
    });
    if (!ok) page += node.output();
    return ok;
}

}  // namespace ops_test
