// Replacing an output file whole, for readers that poll it (node_exporter's
// textfile collector reads every *.prom file of its directory at each scrape).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kel_status/panel.h"

namespace kel_status {

namespace {

int write_all(int fd, const std::string &content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// The temporary file is ".NAME.XXXXXX" beside NAME: hidden, and not ending in
// .prom, so the collector never reads it half written. No fsync: the file is
// rewritten within seconds, and rename alone keeps readers from a torn file.
int write_atomically(const std::string &path, const std::string &content) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return -EISDIR;
    std::string tmp = dir + "/." + name + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    // mkostemp makes it 0600; the collector runs as another user.
    int r = write_all(fd, content);
    if (r == 0 && fchmod(fd, 0644) != 0) r = -errno;
    if (close(fd) != 0 && r == 0) r = -errno;
    if (r == 0 && rename(tmp.c_str(), path.c_str()) != 0) r = -errno;
    if (r != 0) unlink(tmp.c_str());
    return r;
}

}  // namespace kel_status
