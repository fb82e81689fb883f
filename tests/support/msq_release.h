// Queues outlive a test: a test binary keeps one IPC namespace for all its
// tests, and a Sandbox's fresh /dev/mqueue mount shows the same queues. A
// fixture that made queues releases them, so that the next test in the same
// process starts with none and the user's queue memory is given back.
#pragma once

#include <dirent.h>
#include <mqueue.h>

#include <string>
#include <vector>

#include "vboard/sandbox.h"

namespace kel_test {

// Closes every queue descriptor of this process and removes every queue of its
// namespace (listed in /dev/mqueue, so while a Sandbox lives). Only once no
// thread of the code under test uses a queue any more. Outside the sandbox's
// namespaces the queues are the host's: nothing is done.
inline void msq_release_all() {
    if (!vboard::sandbox_active()) return;
    std::vector<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(std::stoi(e->d_name));
        closedir(d);
    }
    for (int fd : fds) {
        mq_attr attr;
        if (mq_getattr(static_cast<mqd_t>(fd), &attr) == 0) mq_close(static_cast<mqd_t>(fd));
    }
    std::vector<std::string> names;
    if (DIR *d = opendir("/dev/mqueue")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(std::string("/") + e->d_name);
        closedir(d);
    }
    for (const std::string &name : names) mq_unlink(name.c_str());
}

}  // namespace kel_test
