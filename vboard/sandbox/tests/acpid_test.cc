// acpid relaying the lines of its FIFO to the clients of its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support.h"
#include "vboard/sandbox.h"

namespace vboard {
namespace {

const std::string kLine1 = "kel_acpi PNP0C01:00 00000001 00000000";
const std::string kLine47 = "kel_acpi PNP0C01:00 00000047 00000000";

// A client of acpid's socket, as the daemons' event loops are.
class Client {
  public:
    Client() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string("/var/run/acpid.socket").copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }

    // What arrives until n bytes are in, the peer hangs up or the time is over.
    std::string read(size_t n, Millis timeout = kDefaultWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string got;
        while (got.size() < n && !hung_up_) {
            auto left =
                std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            struct pollfd p = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t r = recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) hung_up_ = true;
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    bool hung_up() {
        read(1 << 20, kDefaultWait);
        return hung_up_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool hung_up_ = false;
};

TEST(Acpid, RelaysEachLineToEveryClient) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    EXPECT_THROW(sb.acpid_event(kLine1), std::system_error);
    sb.start_acpid();
    ASSERT_TRUE(sb.acpid_running());
    EXPECT_TRUE(sb.wait_acpid_clients(0));
    Client a, b;
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(sb.wait_acpid_clients(2));
    sb.acpid_event(kLine1);
    EXPECT_EQ(a.read(38), kLine1 + "\n");
    EXPECT_EQ(b.read(38), kLine1 + "\n");
    // Lines written at once arrive whole and in order, however they are split.
    sb.acpid_write(kLine47 + "\n" + kLine1 + "\n");
    EXPECT_EQ(a.read(76), kLine47 + "\n" + kLine1 + "\n");
    EXPECT_EQ(b.read(76), kLine47 + "\n" + kLine1 + "\n");
    {
        Client c;
        ASSERT_TRUE(sb.wait_acpid_clients(3));
    }
    EXPECT_TRUE(sb.wait_acpid_clients(2)) << "a closed client still counts";
}

TEST(Acpid, StopHangsUpAndARestartForgetsWhatCameMeanwhile) {
    VBOARD_REQUIRE_SANDBOX();
    Sandbox sb;
    sb.start_acpid();
    Client before;
    ASSERT_TRUE(sb.wait_acpid_clients(1));
    sb.stop_acpid();
    EXPECT_FALSE(sb.acpid_running());
    EXPECT_TRUE(before.hung_up());
    EXPECT_FALSE(Client().connected());
    EXPECT_TRUE(sb.wait_acpid_clients(0));
    sb.acpid_event(kLine47);  // nobody listens: dropped
    sb.start_acpid();
    Client after;
    ASSERT_TRUE(sb.wait_acpid_clients(1));
    sb.acpid_event(kLine1);
    EXPECT_EQ(after.read(38), kLine1 + "\n");
}

}  // namespace
}  // namespace vboard
