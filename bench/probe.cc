#include "probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

extern "C" {
#include <i2c/smbus.h>
}

namespace bench {

namespace {

double clock_s(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double elapsed_us(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double window_us(int rounds, const std::function<void()> &f) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) f();
    return elapsed_us(t0, Clock::now()) / rounds;
}

// The median over three windows of `rounds` calls, in microseconds per call.
double per_call_us(int rounds, const std::function<void()> &f) {
    std::vector<double> windows;
    for (int w = 0; w < 3; w++) windows.push_back(window_us(rounds, f));
    return median(windows);
}

void read_attr(const char *path) {
    char buf[64];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!read(fd, buf, sizeof buf);
    close(fd);
}

void write_attr(const char *path, const char *text, size_t len) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, text, len);
    close(fd);
}

int i2c_access(int port, bool write, uint8_t reg, uint8_t value) {
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/i2c-%d", port + 9);
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int ret = ioctl(fd, I2C_SLAVE_FORCE, 0x50);
    if (ret == 0)
        ret = write ? i2c_smbus_write_byte_data(fd, reg, value) : i2c_smbus_read_byte_data(fd, reg);
    close(fd);
    return ret;
}

// A module's diagnostics read: bytes 3 to 57 in two I2C block reads, as the
// daemon's sweep reads them.
int diag_read(int port) {
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/i2c-%d", port + 9);
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t buf[32];
    int ret = ioctl(fd, I2C_SLAVE_FORCE, 0x50);
    if (ret == 0) ret = i2c_smbus_read_i2c_block_data(fd, 3, 32, buf);
    if (ret >= 0) ret = i2c_smbus_read_i2c_block_data(fd, 35, 23, buf);
    close(fd);
    return ret;
}

}  // namespace

double process_cpu_s(pid_t pid) {
    clockid_t id;
    if (clock_getcpuclockid(pid, &id) != 0) return -1;
    return clock_s(id);
}

double board_cpu_s() {
    return clock_s(CLOCK_PROCESS_CPUTIME_ID) - clock_s(CLOCK_THREAD_CPUTIME_ID);
}

Memory memory_of(pid_t pid) {
    Memory m;
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream rollup(dir + "/smaps_rollup");
    std::string key;
    double kb;
    std::string line;
    while (std::getline(rollup, line)) {
        std::istringstream in(line);
        if (!(in >> key >> kb)) continue;
        if (key == "Rss:") m.rss_kb = kb;
        if (key == "Pss:") m.pss_kb = kb;
        if (key == "Private_Dirty:") m.dirty_kb = kb;
    }
    std::ifstream status(dir + "/status");
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) m.threads = atoi(line.c_str() + 8);
    if (DIR *d = opendir((dir + "/fd").c_str())) {
        while (struct dirent *e = readdir(d)) m.fds += e->d_name[0] != '.';
        closedir(d);
    }
    return m;
}

RealTime::RealTime() {
    struct sched_param p = {};
    pthread_getschedparam(pthread_self(), &policy_, &p);
    priority_ = p.sched_priority;
    p.sched_priority = 90;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

RealTime::~RealTime() {
    struct sched_param p = {};
    p.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &p);
}

namespace {

constexpr char kStatus[] = "/sys/bus/i2c/devices/1-0031/vrhot_irq";
constexpr char kGpe[] = "/sys/firmware/acpi/interrupts/gpe01";
constexpr char kHostAttr[] = "/sys/kernel/mm/transparent_hugepage/enabled";

void attr_costs(Costs &c, int rounds) {
    // Board and host windows in turn, so that both see the machine alike.
    const char *host = access(kHostAttr, R_OK) == 0 ? kHostAttr : "/sys/kernel/profiling";
    std::vector<double> board, on_host;
    for (int w = 0; w < 3; w++) {
        board.push_back(window_us(rounds, [] { read_attr(kStatus); }));
        on_host.push_back(window_us(rounds, [&] { read_attr(host); }));
    }
    c.attr_read_us = median(board);
    c.host_read_us = median(on_host);
    // GPE 0x01 is enabled while the daemon waits; enabling it again changes nothing.
    c.attr_write_us = per_call_us(rounds, [] { write_attr(kGpe, "enable\n", 7); });
    double cpu0 = clock_s(CLOCK_THREAD_CPUTIME_ID), board0 = board_cpu_s();
    for (int i = 0; i < rounds; i++) read_attr(kStatus);
    c.client_cpu_us = (clock_s(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6 / rounds;
    c.server_cpu_us = (board_cpu_s() - board0) * 1e6 / rounds;
}

// A set-up module: byte 93 holds its power setting, and page 0 is selected.
void i2c_costs(Costs &c, int port, int rounds) {
    c.i2c_read_us = per_call_us(rounds, [&] { i2c_access(port, false, 93, 0); });
    c.i2c_write_us = per_call_us(rounds, [&] { i2c_access(port, true, 127, 0); });
    c.diag_read_us = per_call_us(rounds / 3, [&] { diag_read(port); });
    double cpu0 = clock_s(CLOCK_THREAD_CPUTIME_ID), board0 = board_cpu_s();
    for (int i = 0; i < rounds; i++) diag_read(port);
    c.diag_client_cpu_us = (clock_s(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6 / rounds;
    c.diag_server_cpu_us = (board_cpu_s() - board0) * 1e6 / rounds;
}

}  // namespace

AcpidClient::AcpidClient(Rig &rig, int others) : rig_(rig) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/var/run/acpid.socket");
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) return;
    struct timeval limit = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A client gets lines only once acpid has accepted it.
    if (!rig.sb().wait_acpid_clients(others + 1)) {
        close(fd_);
        fd_ = -1;
    }
}

AcpidClient::~AcpidClient() {
    if (fd_ >= 0) close(fd_);
}

double AcpidClient::relay_us() {
    if (fd_ < 0) return NAN;
    char buf[256];
    // The daemons' own event lines reach this client too.
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    const std::string line = "kel_acpi PNP0C01:00 000000EE 00000000";
    auto t0 = Clock::now();
    rig_.sb().acpid_event(line);
    size_t got = 0;
    while (got < line.size() + 1) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return NAN;
        got += static_cast<size_t>(n);
    }
    return elapsed_us(t0, Clock::now());
}

double read_us(const char *path) {
    auto t0 = Clock::now();
    read_attr(path);
    return elapsed_us(t0, Clock::now());
}

double write_us(const char *path, const char *text) {
    auto t0 = Clock::now();
    write_attr(path, text, strlen(text));
    return elapsed_us(t0, Clock::now());
}

double i2c_us(int port, bool write, uint8_t reg, uint8_t value) {
    auto t0 = Clock::now();
    i2c_access(port, write, reg, value);
    return elapsed_us(t0, Clock::now());
}

MsgQueue::MsgQueue() {
    struct mq_attr attr = {};
    attr.mq_maxmsg = 8;
    attr.mq_msgsize = 32;
    mq_unlink("/kel_bench_mq");
    q_ = mq_open("/kel_bench_mq", O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attr);
}

MsgQueue::~MsgQueue() {
    if (q_ == static_cast<mqd_t>(-1)) return;
    mq_close(q_);
    mq_unlink("/kel_bench_mq");
}

double MsgQueue::round_us() {
    if (q_ == static_cast<mqd_t>(-1)) return NAN;
    char msg[32] = {};
    auto t0 = Clock::now();
    mq_send(q_, msg, sizeof msg, 0);
    (void)!mq_receive(q_, msg, sizeof msg, nullptr);
    return elapsed_us(t0, Clock::now());
}

double syslog_us(Rig &rig, bool until_captured) {
    static int probes;
    std::string text = "probe " + std::to_string(++probes) + "\n";
    size_t from = rig.log().size();
    auto t0 = Clock::now();
    syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
    if (!until_captured) return elapsed_us(t0, Clock::now());
    Clock::time_point at;
    if (!rig.log().wait_nth(text, from, 1, std::chrono::milliseconds(2000), &at)) return NAN;
    return elapsed_us(t0, at);
}

namespace {

void message_costs(Costs &c, Rig &rig, int rounds) {
    MsgQueue q;
    c.mq_us = per_call_us(rounds, [&] { q.round_us(); });
    AcpidClient client(rig, 3);
    std::vector<double> relay, call, seen;
    for (int i = 0; i < rounds / 10 + 3; i++) {
        relay.push_back(client.relay_us());
        call.push_back(syslog_us(rig, false));
        seen.push_back(syslog_us(rig, true));
    }
    c.relay_us = median(relay);
    c.syslog_call_us = median(call);
    c.syslog_seen_us = median(seen);
}

}  // namespace

Costs measure_costs(Rig &rig, int port, int rounds) {
    openlog("kel-bench", 0, LOG_USER);
    Costs c;
    RealTime rt;
    attr_costs(c, rounds);
    if (port > 0) i2c_costs(c, port, rounds);
    message_costs(c, rig, rounds);
    return c;
}

}  // namespace bench
