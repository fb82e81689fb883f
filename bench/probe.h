// What the bench reads of a process (CPU time, memory, threads, descriptors)
// and what one access through the board costs, measured here and now.
#pragma once

#include <mqueue.h>
#include <sys/types.h>

#include <string>

#include "bench.h"
#include "rig.h"

namespace bench {

// CPU time of a whole process (every thread), in seconds; < 0 once it is gone.
double process_cpu_s(pid_t pid);
// CPU time of this process but the calling thread: the board's FUSE server,
// with the capture and the board's timer, which are idle while nothing logs.
double board_cpu_s();

struct Memory {
    double rss_kb = 0, pss_kb = 0, dirty_kb = 0;
    int threads = 0, fds = 0;
};
Memory memory_of(pid_t pid);

// The calling thread at SCHED_FIFO 90, as the daemons' threads run, for the
// life of the guard.
class RealTime {
  public:
    RealTime();
    ~RealTime();
    RealTime(const RealTime &) = delete;
    RealTime &operator=(const RealTime &) = delete;

  private:
    int policy_;
    int priority_;
};

// A client of acpid of the bench's own, for the relay of one event line
// (one that no daemon listens for) from acpid's FIFO to a client.
class AcpidClient {
  public:
    // others: the clients acpid has already (the daemons' event loops).
    AcpidClient(Rig &rig, int others);
    ~AcpidClient();
    AcpidClient(const AcpidClient &) = delete;
    AcpidClient &operator=(const AcpidClient &) = delete;
    double relay_us();  // NaN when the line does not come

  private:
    Rig &rig_;
    int fd_ = -1;
};

class MsgQueue {
  public:
    MsgQueue();
    ~MsgQueue();
    MsgQueue(const MsgQueue &) = delete;
    MsgQueue &operator=(const MsgQueue &) = delete;
    double round_us();  // one message sent and received

  private:
    mqd_t q_;
};

// One access each, timed: as the daemons make them (open, one transfer, close).
double read_us(const char *path);
double write_us(const char *path, const char *text);
double i2c_us(int port, bool write, uint8_t reg, uint8_t value);
// syslog(3) returning, or until the capture has the line.
double syslog_us(Rig &rig, bool until_captured);

// Costs of the accesses the daemons make, on the rig's board (a state with
// modules: port `port` is set up), `rounds` of each per window, three windows.
Costs measure_costs(Rig &rig, int port, int rounds);

}  // namespace bench
