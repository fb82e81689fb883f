#include "irq_sysd_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace irq_test {

std::string dec_field(int value) {
    std::string s = std::to_string(value);
    s.resize(4, '\0');
    return s;
}

std::string gpe01_path() {
    char path[64];
    snprintf(path, sizeof(path), KEL_GPE_PATH_FMT, 1);
    return path;
}

std::optional<MsqInfo> msq_info(const char *name) {
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return std::nullopt;
    struct mq_attr attr = {};
    mq_getattr(q, &attr);
    mq_close(q);
    struct stat st = {};
    if (stat((std::string("/dev/mqueue") + name).c_str(), &st) != 0) return std::nullopt;
    return MsqInfo{attr.mq_maxmsg, attr.mq_msgsize, attr.mq_curmsgs, st.st_mode & 07777};
}

std::vector<std::string> msq_names() {
    std::vector<std::string> names;
    DIR *d = opendir("/dev/mqueue");
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(std::string("/") + e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void expect_queues_as_created(bool empty) {
    std::vector<std::string> names(std::begin(kQueues), std::end(kQueues));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(msq_names(), names);
    for (const char *q : kQueues) {
        auto info = msq_info(q);
        ASSERT_TRUE(info) << q;
        EXPECT_EQ(info->maxmsg, 64) << q;
        EXPECT_EQ(info->msgsize, 32) << q;
        if (empty) {
            EXPECT_EQ(info->curmsgs, 0) << q << ": a leftover's message is gone";
        }
        EXPECT_EQ(info->mode, 0600u) << q;
    }
}

void msq_leftover(const char *name, uint8_t type) {
    struct mq_attr attr = {};
    attr.mq_maxmsg = 8;
    attr.mq_msgsize = sizeof(kel_serv_msg);
    mqd_t q = mq_open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644, &attr);
    if (q == static_cast<mqd_t>(-1)) return;
    kel_serv_msg msg = {};
    msg.type = type;
    mq_send(q, reinterpret_cast<const char *>(&msg), sizeof(msg), 0);
    mq_close(q);
}

bool msq_post(const char *name, uint8_t type, uintptr_t source) {
    mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return false;
    kel_serv_msg msg = {};
    msg.type = type;
    memcpy(&msg.source, &source, sizeof(source));
    bool ok = mq_send(q, reinterpret_cast<const char *>(&msg), sizeof(msg), 0) == 0;
    mq_close(q);
    return ok;
}

std::vector<kel_serv_msg> msq_drain(const char *name) {
    std::vector<kel_serv_msg> msgs;
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return msgs;
    kel_serv_msg msg;
    while (mq_receive(q, reinterpret_cast<char *>(&msg), sizeof(msg), nullptr) ==
           static_cast<ssize_t>(sizeof(msg)))
        msgs.push_back(msg);
    mq_close(q);
    return msgs;
}

std::optional<std::vector<std::string>> proc_stat(const std::string &stat_path) {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields 1 and 2 (pid, comm), then the rest split on spaces.
    size_t open = text.find('(');
    if (open > close) return std::nullopt;
    std::vector<std::string> fields{"", text.substr(0, text.find(' ')),
                                    text.substr(open, close - open + 1)};
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

std::vector<pid_t> tasks(pid_t pid) {
    std::vector<pid_t> tids;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return tids;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(e->d_name)));
    closedir(d);
    return tids;
}

std::string fd_target(pid_t pid, int fd) {
    char buf[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace irq_test

namespace irq_test {

std::vector<int> open_fds(pid_t pid) {
    std::vector<int> fds;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return fds;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') fds.push_back(atoi(e->d_name));
    closedir(d);
    return fds;
}

bool close_on_exec(pid_t pid, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string key; in >> key;) {
        if (key != "flags:") continue;
        std::string octal;
        in >> octal;
        return (std::stoul(octal, nullptr, 8) & O_CLOEXEC) != 0;
    }
    return true;
}

}  // namespace irq_test
