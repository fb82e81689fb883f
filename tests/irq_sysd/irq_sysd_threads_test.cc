// Thread start-up of kel_irq_sysd and the five logging services, in-process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "irq_sysd_core_fixture.h"
#include "irq_sysd_test_util.h"
#include "kel_cpu_temp_servd.h"
#include "kel_fan_servd.h"
#include "kel_irq_sysd.h"
#include "kel_pcie_servd.h"
#include "kel_psu_servd.h"
#include "kel_sys_temp_servd.h"
#include "kel_usb_servd.h"
#include "kel_vrhot_servd.h"
#include "test_thread.h"

using namespace irq_test;

namespace {

struct Started {
    int slot = -1;
    void *arg = nullptr;
    pid_t tid = 0;
    pthread_t self{};
    int policy = -1;
    int priority = -1;
    int detach = -1;
};

std::mutex started_lock;
std::vector<Started> started;

template <int N>
void *recorder(void *arg) {
    Started s;
    s.slot = N;
    s.arg = arg;
    s.tid = gettid();
    s.self = pthread_self();
    struct sched_param param = {};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &s.detach);
        pthread_attr_destroy(&attr);
    }
    std::lock_guard<std::mutex> g(started_lock);
    started.push_back(s);
    return nullptr;
}

}  // namespace

// The nine threads start row by row, service before poll, each with its row's
// queue name and asking for SCHED_FIFO 90 itself; none is left to be joined.
TEST_F(IrqSysdCore, ThreadsStartInRowOrderAtFifo90Detached) {
    const std::vector<kel_irq_sys_thread_fn> expected = {
        kel_vrhot_servd, kel_cpu_temp_servd, kel_sys_temp_servd, kel_psu_servd, kel_psu_polld,
        kel_usb_servd,   kel_pcie_servd,     kel_fan_servd,      kel_fan_polld};
    const std::array<kel_irq_sys_thread_fn, 9> recorders = {recorder<0>, recorder<1>, recorder<2>,
                                                            recorder<3>, recorder<4>, recorder<5>,
                                                            recorder<6>, recorder<7>, recorder<8>};
    {
        std::lock_guard<std::mutex> g(started_lock);
        started.clear();
    }
    std::vector<kel_irq_sys_thread_fn> walk;
    std::vector<const char *> args;
    std::vector<pthread_t *> tids;
    for (int32_t i = 0; i < kel_sys_serv_data_num; i++) {
        kel_sys_serv_item &row = kel_sys_serv_data[i];
        for (auto [fn, tid] :
             {std::pair{&row.servd, &row.servd_tid}, {&row.polld, &row.polld_tid}}) {
            if (*fn == nullptr) continue;
            walk.push_back(*fn);
            *fn = recorders[walk.size() - 1];
            args.push_back(row.msq_name);
            tids.push_back(tid);
        }
    }
    ASSERT_EQ(walk, expected);

    // The test itself runs at an ordinary priority: the threads must not inherit it.
    ASSERT_EQ(kel_irq_sys_thread_init(), 0);
    ASSERT_TRUE(vboard::wait_until([] {
        std::lock_guard<std::mutex> g(started_lock);
        return started.size() == 9;
    }));
    std::lock_guard<std::mutex> g(started_lock);
    std::sort(started.begin(), started.end(),
              [](const Started &a, const Started &b) { return a.slot < b.slot; });
    for (size_t i = 0; i < started.size(); i++) {
        const Started &s = started[i];
        SCOPED_TRACE("thread " + std::to_string(i));
        EXPECT_EQ(s.arg, args[i]);
        EXPECT_EQ(s.policy, SCHED_FIFO);
        EXPECT_EQ(s.priority, 90);
        EXPECT_EQ(s.detach, PTHREAD_CREATE_DETACHED);
        EXPECT_TRUE(pthread_equal(s.self, *tids[i]));
        // Thread ids are handed out in increasing order: creation order.
        if (i > 0) {
            EXPECT_GT(s.tid, started[i - 1].tid);
        }
    }
}

namespace {

struct Service {
    kel_irq_sys_thread_fn fn;
    const char *msq;
    const char *source;  // the dispatch's name of the source
};

const Service kServices[] = {
    {kel_vrhot_servd, "/sys_vrhot_mq", KEL_SERV_SRC_VRHOT},
    {kel_cpu_temp_servd, "/sys_isr_cpu_thermtrip_mq", KEL_SERV_SRC_CPU_TEMP},
    {kel_sys_temp_servd, "/sys_temp_alert_mq", KEL_SERV_SRC_SYS_TEMP},
    {kel_usb_servd, "/sys_usb_fault_mq", KEL_SERV_SRC_USB},
    {kel_pcie_servd, "/sys_pcie_mq", KEL_SERV_SRC_PCIE},
};

// What another process could put in `source`: an address of its own, or none.
constexpr uintptr_t kForeign = 0x4141414141414141;

pthread_t start(const Service &s) {
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, nullptr, s.fn, const_cast<char *>(s.msq)), 0);
    return t;
}

bool joins(pthread_t t) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    return pthread_timedjoin_np(t, nullptr, &deadline) == 0;
}

std::vector<std::string> lines_with(const vboard::Syslog &log, const std::string &part) {
    std::vector<std::string> out;
    for (const auto &l : log.lines())
        if (l.text.find(part) != std::string::npos)
            out.push_back(std::to_string(l.priority) + " " + l.text);
    return out;
}

}  // namespace

// Each message is logged as it was sent, an unknown type included, and the
// service goes on waiting. A record whose source is not the dispatch's own text
// (another process's address, or none) is unknown: it is never read.
TEST_F(IrqSysdCore, ServicesLogEveryMessageInOrder) {
    for (const Service &s : kServices) {
        mqd_t q;
        ASSERT_EQ(kel_irq_sys_msq_create(s.msq, &q), 0);
        ASSERT_EQ(kel_irq_sys_isr(s.source, s.msq, q), 0);
        ASSERT_TRUE(msq_post(s.msq, 5));
        ASSERT_TRUE(msq_post(s.msq, MSG_INTR, kForeign));
        ASSERT_TRUE(msq_post(s.msq, MSG_INTR, 0));
        ASSERT_EQ(kel_irq_sys_isr(s.source, s.msq, q), 0);
    }
    barrier();
    log().clear();
    std::vector<std::unique_ptr<kel_test::TestThread>> threads;
    for (const Service &s : kServices) {
        threads.push_back(std::make_unique<kel_test::TestThread>(s.fn, const_cast<char *>(s.msq)));
        ASSERT_TRUE(threads.back()->started()) << s.msq;
    }

    for (const Service &s : kServices) {
        const std::string q = s.msq;
        const std::string handled = "15 " + std::string(s.source) + " interrupt has handled\n";
        const std::vector<std::string> expected = {
            handled,
            "12 Receive an unknown message 5 from " + q + "\n",
            "12 Receive an unknown message 1 from " + q + "\n",
            "12 Receive an unknown message 1 from " + q + "\n",
            handled,
        };
        // The handled lines name the source, the others the queue.
        EXPECT_TRUE(vboard::wait_until([&] {
            std::vector<std::string> got;
            for (const auto &l : log().lines())
                if (l.text.find(q) != std::string::npos || l.text == handled.substr(3))
                    got.push_back(std::to_string(l.priority) + " " + l.text);
            return got == expected;
        })) << log().dump();
    }
}

// A queue that cannot be opened or read ends the service; it is not retried.
TEST_F(IrqSysdCore, ServicesEndWhenTheirQueueFails) {
    // The first three have no queue; the others get one whose records they cannot take.
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(kServices); i++) {
        const char *q = kServices[i].msq;
        if (i < 3) {
            expected.push_back(std::string("12 Failed to open message queue ") + q +
                               " (No such file or directory)\n");
            continue;
        }
        struct mq_attr attr = {};
        attr.mq_maxmsg = 4;
        attr.mq_msgsize = 64;
        mqd_t m = mq_open(q, O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attr);
        ASSERT_NE(m, static_cast<mqd_t>(-1));
        mq_close(m);
        expected.push_back(std::string("12 Failed to receive message from ") + q +
                           " (Message too long)\n");
    }
    for (size_t i = 0; i < std::size(kServices); i++) {
        pthread_t t = start(kServices[i]);
        EXPECT_TRUE(joins(t)) << kServices[i].msq;
        const std::vector<std::string> lines = {expected[i]};
        EXPECT_TRUE(vboard::wait_until([&] {
            return lines_with(log(), kServices[i].msq) == lines;
        })) << log().dump();
    }
}
