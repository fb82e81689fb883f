// Namespaces, the shadows of the board's trees and the file helpers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "support.h"
#include "vboard/sandbox.h"

namespace vboard {
namespace {

constexpr long kTmpfsMagic = 0x01021994;
const char *const kRoots[] = {"/sys/bus", "/sys/firmware/acpi", "/dev", "/run", "/etc/init.d"};

std::set<std::string> names(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int fs_errno(const std::function<void()> &op) {
    try {
        op();
    } catch (const std::system_error &e) {
        return e.code().value();
    }
    return 0;
}

TEST(Namespaces, TestRunsAsInitOfItsOwnPidNamespace) {
    VBOARD_REQUIRE_SANDBOX();
    EXPECT_EQ(getpid(), 1);
    char self[16] = {};
    ASSERT_GT(readlink("/proc/self", self, sizeof(self) - 1), 0);
    EXPECT_STREQ(self, "1");
}

// Every original entry stays usable under the shadow; only the sandbox's own
// log socket, queue and shm filesystems and the host's acpid are replaced.
TEST(Shadows, KeepTheHostEntriesAndGoAwayWithTheSandbox) {
    VBOARD_REQUIRE_SANDBOX();
    std::map<std::string, std::set<std::string>> before;
    for (const char *root : kRoots) before[root] = names(root);
    std::string init_d = before["/etc/init.d"].empty() ? "" : *before["/etc/init.d"].rbegin();
    std::string script = init_d.empty() ? "" : test::host_read("/etc/init.d/" + init_d).value();
    {
        Sandbox sb;
        const std::set<std::string> replaced = {"log", "acpid.socket", "acpid.pid", "mount"};
        for (const char *root : kRoots) {
            struct statfs fs;
            ASSERT_EQ(statfs(root, &fs), 0) << root;
            EXPECT_EQ(fs.f_type, kTmpfsMagic) << root;
            std::set<std::string> now = names(root);
            for (const std::string &n : before[root])
                EXPECT_TRUE(now.count(n) || replaced.count(n)) << root << "/" << n;
        }
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(write(null, "x", 1), 1);
        close(null);
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        EXPECT_GE(fuse, 0) << "a board needs /dev/fuse";
        close(fuse);
        int ptm = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(ptm, 0);
        EXPECT_NE(ptsname(ptm), nullptr);
        close(ptm);
        if (!init_d.empty()) {
            EXPECT_EQ(sb.read_file("/etc/init.d/" + init_d), script);
        }
        sb.write_file("/run/vboard-left-behind", "x");
    }
    EXPECT_FALSE(exists("/run/vboard-left-behind"));
    for (const char *root : kRoots) EXPECT_EQ(names(root), before[root]) << root;
}

// Files a test places at the board's paths exist only inside its sandbox.
TEST(Files, StayInsideTheSandbox) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    const struct {
        const char *path;
        const char *content;
        mode_t mode;
    } cases[] = {
        {"/dev/i2c-10", "", 0600},
        {"/sys/firmware/acpi/interrupts/gpe01", "0 enabled\n", 0644},
        {"/sys/bus/i2c/devices/1-0032/brd_type", "1\n", 0644},
        {"/etc/init.d/fan-ctrld", "#!/bin/sh\nexit 0\n", 0755},
        {"/var/run/vboard-probe/deep/file", "via the /var/run link", 0640},
    };
    for (const auto &c : cases) {
        sb.write_file(c.path, c.content, c.mode);
        EXPECT_EQ(sb.read_file(c.path), c.content) << c.path;
        struct stat st;
        ASSERT_EQ(stat(c.path, &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
        EXPECT_FALSE(test::host_has(c.path)) << c.path << " leaked to the host";
    }
    sb.write_file("/dev/i2c-10", "again");
    EXPECT_EQ(sb.read_file("/dev/i2c-10"), "again");
}

// Nothing is created on, written to or removed from a host filesystem.
TEST(Files, RefuseToTouchTheHost) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    std::string pci_entry = "/sys/bus/" + *names("/sys/bus").rbegin();
    const struct {
        const char *what;
        std::function<void()> op;
        std::string host_path;  // must not appear on the host
    } cases[] = {
        {"file in a bound host dir", [&] { sb.write_file(pci_entry + "/vboard-x", ""); },
         pci_entry + "/vboard-x"},
        {"dir outside the trees", [&] { sb.make_dir("/tmp/vboard-probe/x"); }, "/tmp/vboard-probe"},
        {"device node", [&] { sb.write_file("/dev/null", "x"); }, ""},
        {"file outside the trees", [&] { sb.write_file("/vboard-probe", "x"); }, "/vboard-probe"},
        {"remove outside the trees", [&] { sb.remove("/tmp"); }, ""},
    };
    for (const auto &c : cases) {
        EXPECT_NE(fs_errno(c.op), 0) << c.what;
        if (!c.host_path.empty()) {
            EXPECT_FALSE(test::host_has(c.host_path)) << c.what;
        }
    }
    EXPECT_TRUE(exists("/tmp"));
}

// Removing a tree detaches what is mounted inside it instead of emptying it.
TEST(Files, RemoveDetachesMountsInsteadOfEmptyingThem) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    std::string bus = *names("/sys/bus").rbegin();
    sb.remove("/sys/bus/" + bus);
    EXPECT_FALSE(exists("/sys/bus/" + bus));
    EXPECT_TRUE(test::host_has("/sys/bus/" + bus));

    sb.write_file("/run/src/keep", "kept");
    sb.bind("/run/src", "/run/tree/a/b");
    EXPECT_EQ(sb.read_file("/run/tree/a/b/keep"), "kept");
    sb.remove("/run/tree");
    EXPECT_FALSE(exists("/run/tree"));
    EXPECT_EQ(sb.read_file("/run/src/keep"), "kept");
}

// A bind outside the trees lasts as long as the sandbox.
TEST(Files, BindCreatesItsTargetAndEndsWithTheSandbox) {
    VBOARD_REQUIRE_SANDBOX();
    std::string original = test::host_read("/etc/hostname").value_or("");
    ASSERT_TRUE(exists("/etc/hostname"));
    {
        Sandbox sb;
        sb.write_file("/run/vboard/hostname", "vboard\n");
        sb.bind("/run/vboard/hostname", "/etc/hostname");
        sb.bind("/run/vboard/hostname", "/dev/new/dir/hostname");
        EXPECT_EQ(sb.read_file("/etc/hostname"), "vboard\n");
        EXPECT_EQ(sb.read_file("/dev/new/dir/hostname"), "vboard\n");
        EXPECT_EQ(test::host_read("/etc/hostname").value_or(""), original);
        EXPECT_NE(fs_errno([&] { sb.bind("/run/vboard/none", "/run/x"); }), 0);
    }
    EXPECT_EQ(Sandbox().read_file("/etc/hostname"), original);
}

// The daemons' queues of 64 messages fit, and /dev/mqueue shows this namespace's.
TEST(Queues, HoldSixtyFourMessagesInAFreshNamespace) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    EXPECT_TRUE(names("/dev/mqueue").size() == 2) << "leftover queues";
    struct mq_attr attr = {};
    attr.mq_maxmsg = 64;
    attr.mq_msgsize = 32;
    mqd_t q = mq_open("/vboard_probe", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    EXPECT_TRUE(exists("/dev/mqueue/vboard_probe"));
    mq_close(q);
    mq_unlink("/vboard_probe");
}

}  // namespace
}  // namespace vboard
