// GPEs: the rising-condition rule and the event lines in acpid's FIFO.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fixture.h"

namespace vboard::test {
namespace {

const std::string kGpe01 = "/sys/firmware/acpi/interrupts/gpe01";
const std::string kEnable("enable\n\0\0\0", 10);
const std::string kDisable("disable\n\0\0", 10);

// A client of acpid's socket, as the daemons connect.
class AcpidClient {
  public:
    AcpidClient() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/var/run/acpid.socket");
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~AcpidClient() { close(fd_); }
    bool connected() const { return connected_; }
    // Everything received until text holds n lines or the deadline passes.
    std::string lines(size_t n, Millis timeout = kDefaultWait) {
        wait_until(
            [&] {
                char buf[256];
                ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0) text_.append(buf, static_cast<size_t>(got));
                return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) >= n;
            },
            timeout);
        return text_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string text_;
};

using Gpe = BoardTest;

TEST_F(Gpe, EnablingWhileASourceAssertsRaisesOneEventAtOnce) {
    board().source("vrhot_irq", true).start();
    AcpidClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(sb().wait_acpid_clients(1));
    ASSERT_EQ(write_once(kDev + "1-0031/vrhot_irq_en", std::string("1\0\0\0", 4)), 0);
    EXPECT_EQ(board().gpe_count(0x01), 0u);
    ASSERT_EQ(write_once(kGpe01, kEnable), 0);
    EXPECT_EQ(board().gpe_count(0x01), 1u);
    EXPECT_EQ(client.lines(1), "kel_acpi PNP0C01:00 00000001 00000000\n");
    // Still asserting and enabled: the level stays, nothing new rises.
    board().source("temp_alert_irq", true);
    EXPECT_EQ(board().gpe_count(0x01), 1u);
    EXPECT_EQ(read_text(kGpe01), "       1  enabled\n");
}

TEST_F(Gpe, SourceWithControlZeroRaisesNothing) {
    board().start();
    ASSERT_EQ(write_once(kGpe01, kEnable), 0);
    board().source("ps1_int", true);
    EXPECT_EQ(read_text(kCpld2 + "ps1_int"), "0\n");
    EXPECT_EQ(board().gpe_count(0x01), 0u);
    ASSERT_EQ(write_once(kCpld2 + "ps1_int_msk", std::string("1\0\0\0", 4)), 0);
    EXPECT_EQ(board().gpe_count(0x01), 1u);
}

TEST_F(Gpe, AcceptsOnlyTheTenByteCommands) {
    board().start();
    for (const std::string &bad :
         {std::string("enable\n"), std::string("enable"), std::string("0\0\0\0\0\0\0\0\0\0", 10),
          std::string("enable\n\0\0x", 10)})
        EXPECT_EQ(write_once(kGpe01, bad), EINVAL);
    EXPECT_EQ(write_once(kGpe01, kEnable), 0);
    EXPECT_EQ(write_once(kGpe01, kDisable), 0);
    EXPECT_EQ(read_text(kGpe01), "       0  disabled\n");
}

TEST_F(Gpe, ExplicitEventReachesEveryClientOncePerEvent) {
    board().start();
    AcpidClient a, b;
    ASSERT_TRUE(sb().wait_acpid_clients(2));
    board().gpe_event(0x47).gpe_event(0x02);
    const std::string both =
        "kel_acpi PNP0C01:00 00000047 00000000\nkel_acpi PNP0C01:00 00000002 00000000\n";
    EXPECT_EQ(a.lines(2), both);
    EXPECT_EQ(b.lines(2), both);
}

// Events raised while acpid is down are lost, as they would be; a restarted
// acpid relays the next ones.
TEST_F(Gpe, SurvivesAcpidStopAndRestart) {
    board().start();
    sb().stop_acpid();
    board().gpe_event(0x01);
    EXPECT_EQ(board().gpe_count(0x01), 1u);
    sb().start_acpid();
    AcpidClient client;
    ASSERT_TRUE(sb().wait_acpid_clients(1));
    board().gpe_event(0x02);
    EXPECT_EQ(client.lines(1), "kel_acpi PNP0C01:00 00000002 00000000\n");
}

}  // namespace
}  // namespace vboard::test
