// Attribute files behave as sysfs attributes do, byte for byte, through the mount.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "fixture.h"

namespace vboard::test {
namespace {

using Sysfs = BoardTest;

TEST_F(Sysfs, StoreTakesTheTextUpToTheFirstNul) {
    board().start();
    EXPECT_EQ(write_once(kCpld2 + "power_led", std::string("1\0\0\0", 4)), 0);
    EXPECT_EQ(read_text(kCpld2 + "power_led"), "1\n");
    EXPECT_EQ(write_once(kCpld2 + "port_1_8_modsel", std::string("fe\0", 3)), 0);
    EXPECT_EQ(read_text(kCpld2 + "port_1_8_modsel"), "fe\n");
    auto j = board().journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].path, kCpld2 + "power_led");
    EXPECT_EQ(j[0].bytes, std::string("1\0\0\0", 4));
    EXPECT_EQ(j[1].bytes, std::string("fe\0", 3));
}

TEST_F(Sysfs, EveryWriteIsOneStoreWhateverTheOffset) {
    board().start();
    int fd = ::open((kCpld2 + "fan_led").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "2", 1), 1);
    ASSERT_EQ(::write(fd, "1", 1), 1);  // at offset 1: still the whole value
    ::close(fd);
    EXPECT_EQ(read_text(kCpld2 + "fan_led"), "1\n");
}

TEST_F(Sysfs, HeldDescriptorSeesNewStateAtOffsetZero) {
    board().start();
    int fd = ::open((kCpld2 + "psu_en_status_fld").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "cc\n");  // both PSUs absent
    board().psu(0, Psu::normal());
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "c\n");
    ::close(fd);
}

TEST_F(Sysfs, RefusesWhatTheAttributeDoesNotServe) {
    board().start();
    EXPECT_EQ(open_errno(kCpld2 + "psu_en_status_fld", O_WRONLY), EACCES);
    EXPECT_EQ(open_errno(kDev + "i2c-5/new_device", O_RDONLY), EACCES);
    EXPECT_EQ(open_errno(kCpld2 + "no_such_attr", O_RDONLY), ENOENT);
    EXPECT_EQ(open_errno(kCpld2 + "no_such_attr", O_WRONLY), ENOENT);
    struct {
        const char *attr;
        std::string bytes;
    } refused[] = {{"power_led", "x"},
                   {"power_led", " 1"},
                   {"power_led", "1 2"},
                   {"port_1_8_rst", "100"},
                   {"port_1_8_rst", "fg"}};
    for (const auto &c : refused)
        EXPECT_EQ(write_once(kCpld2 + c.attr, c.bytes), EINVAL) << c.attr << " '" << c.bytes << "'";
}

// What a person types: the shell opens with O_TRUNC and writes "2\n".
TEST_F(Sysfs, ShellRedirectionStores) {
    board().start();
    ASSERT_EQ(system(("echo 2 > " + kCpld2 + "fan_tray3_led").c_str()), 0);
    EXPECT_EQ(read_text(kCpld2 + "fan_tray3_led"), "2\n");
    EXPECT_EQ(board().journal().back().bytes, "2\n");
}

// A hwmon directory lists as the kernel's does: ".", ".." and one instance.
TEST_F(Sysfs, HwmonDirectoryListsOneInstance) {
    board().start();
    dirent **list = nullptr;
    int n = scandir((kDev + "3-0020/hwmon").c_str(), &list, nullptr, alphasort);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(list[0]->d_name, ".");
    EXPECT_STREQ(list[1]->d_name, "..");
    EXPECT_STREQ(list[2]->d_name, "hwmon0");
    for (int i = 0; i < n; ++i) free(list[i]);
    free(list);
    EXPECT_EQ(read_text(kDev + "3-0023/hwmon/hwmon1/pwm6_enable"), "2\n");
}

// Readers killed in the middle of their reads: the kernel then sends the board
// interrupts for requests it may already have answered, which must leave
// nothing waiting in the server when the board goes away (the leak check at
// exit sees it).
TEST_F(Sysfs, KilledReadersLeaveNoRequestBehind) {
    board().start();
    auto *reads = static_cast<std::atomic<unsigned> *>(mmap(nullptr, sizeof(std::atomic<unsigned>),
                                                            PROT_READ | PROT_WRITE,
                                                            MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(reads, MAP_FAILED);
    const std::string attr = kCpld2 + "psu_en_status_fld";
    for (int round = 0; round < 20; ++round) {
        reads->store(0);
        pid_t readers[4];
        for (pid_t &pid : readers) {
            pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (;;) {  // system calls only: the child of a threaded process
                    int fd = ::open(attr.c_str(), O_RDONLY | O_CLOEXEC);
                    char buf[32];
                    if (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) reads->fetch_add(1);
                    if (fd >= 0) ::close(fd);
                }
            }
        }
        EXPECT_TRUE(wait_until([&] { return reads->load() >= 40; }));
        for (pid_t pid : readers) ::kill(pid, SIGKILL);
        for (pid_t pid : readers) ::waitpid(pid, nullptr, 0);
    }
    munmap(reads, sizeof(std::atomic<unsigned>));
}

}  // namespace
}  // namespace vboard::test
