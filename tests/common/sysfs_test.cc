// Sysfs attribute access: parse, write field, failures and their messages.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "kel_sys_serv_common.h"
#include "kel_sys_serv_msq.h"
#include "sandbox_fixture.h"
#include "vboard/sandbox.h"

namespace {

using std::string_literals::operator""s;
constexpr int kWarn = 12;
constexpr const char *kAttr = "/sys/bus/i2c/devices/1-0032/some_attr";

using SysfsTest = SandboxTest;

struct ParseCase {
    std::string text;
    int32_t hex;
    int32_t dec;
};

TEST_F(SysfsTest, ReadersParseLikeStrtolOverTheBytesRead) {
    const ParseCase cases[] = {
        {"0\n", 0, 0},
        {"0x0\n", 0, 0},
        {"", 0, 0},
        {"zz\n", 0, 0},
        {"1f\n", 31, 1},
        {"0x10\n", 16, 0},
        {"42\n", 66, 42},
        {"-5\n", -5, -5},
        {"  \t7", 7, 7},
        {"ff", 255, 0},
        // Only 32 bytes are read: the 33rd digit never takes part.
        {std::string(31, '0') + "5" + "7", 5, 5},
    };
    for (const auto &c : cases) {
        sb().write_file(kAttr, c.text);
        int32_t hex = -99, dec = -99;
        ASSERT_EQ(kel_sys_serv_hex_read(kAttr, &hex), 0) << c.text;
        ASSERT_EQ(kel_sys_serv_dec_read(kAttr, &dec), 0) << c.text;
        EXPECT_EQ(hex, c.hex) << '"' << c.text << '"';
        EXPECT_EQ(dec, c.dec) << '"' << c.text << '"';
    }
    EXPECT_TRUE(sb().syslog().lines().empty()) << sb().syslog().dump();
}

TEST_F(SysfsTest, CharReadCopiesExactlyTheBytesRead) {
    sb().write_file(kAttr, "FSE048-180G\n");
    char buf[40];
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(kel_sys_serv_char_read(kAttr, buf), 0);
    EXPECT_EQ(std::string(buf, 14), "FSE048-180G\nXX");

    sb().write_file(kAttr, std::string(40, 'a'));
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(kel_sys_serv_char_read(kAttr, buf), 0);
    EXPECT_EQ(std::string(buf, 34), std::string(32, 'a') + "XX");
}

TEST_F(SysfsTest, DecimalWriteSendsFourBytesWithoutTruncating) {
    const std::pair<int32_t, std::string> cases[] = {
        {0, "0\0\0\0"s}, {1, "1\0\0\0"s}, {255, "255\0"s}, {1000, "100\0"s}, {-5, "-5\0\0"s},
    };
    for (const auto &[value, field] : cases) {
        // The old tail stays: the attribute is opened without O_TRUNC.
        sb().write_file(kAttr, "ABCDEFGH");
        ASSERT_EQ(kel_sys_serv_write(kAttr, value), 0);
        EXPECT_EQ(sb().read_file(kAttr), field + "EFGH") << value;
    }
    sb().write_file(kAttr, "");
    const char line[] = "fse000 88";
    ASSERT_EQ(kel_sys_serv_buf_write(kAttr, line, sizeof(line)), 0);
    EXPECT_EQ(sb().read_file(kAttr), "fse000 88\0"s);
}

TEST_F(SysfsTest, FailuresAreLoggedAndReturnedNegated) {
    const std::string missing = "/sys/bus/i2c/devices/1-0032/no_such_attr";
    int32_t v = 7;
    char buf[32] = {};
    EXPECT_EQ(kel_sys_serv_hex_read(missing.c_str(), &v), -ENOENT);
    EXPECT_EQ(kel_sys_serv_dec_read(missing.c_str(), &v), -ENOENT);
    EXPECT_EQ(kel_sys_serv_char_read(missing.c_str(), buf), -ENOENT);
    EXPECT_EQ(kel_sys_serv_write(missing.c_str(), 1), -ENOENT);
    EXPECT_EQ(v, 7);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0) << "a writer created the attribute";

    // The kernel refuses the write, or the read.
    EXPECT_EQ(kel_sys_serv_write("/dev/full", 1), -ENOSPC);
    sb().make_dir("/sys/bus/i2c/devices/1-0032/a_dir");
    EXPECT_EQ(kel_sys_serv_hex_read("/sys/bus/i2c/devices/1-0032/a_dir", &v), -EISDIR);
    EXPECT_EQ(v, 7);

    const std::string open_msg = "Failed to open " + missing + " (No such file or directory)\n";
    auto &log = sb().syslog();
    ASSERT_TRUE(
        log.wait_for("Failed to read /sys/bus/i2c/devices/1-0032/a_dir (Is a directory)\n", kWarn))
        << log.dump();
    EXPECT_EQ(log.count(open_msg, kWarn), 4u) << log.dump();
    EXPECT_EQ(log.count("Failed to write /dev/full (No space left on device)\n", kWarn), 1u);
}

TEST_F(SysfsTest, FileExistHasInvertedSense) {
    sb().write_file(kAttr, "1\n");
    EXPECT_EQ(kel_sys_serv_file_exist(kAttr), 0);
    EXPECT_EQ(kel_sys_serv_file_exist("/sys/bus/i2c/devices/1-0032/gone"), 1);
}

TEST_F(SysfsTest, QueueOpensFailOnAMissingQueue) {
    mqd_t q = 5;
    EXPECT_EQ(kel_sys_serv_msq_open("/never_created", &q), -ENOENT);
    EXPECT_EQ(q, static_cast<mqd_t>(-1));
    q = 5;
    EXPECT_EQ(kel_sys_serv_msq_post_open("/never_created", &q), -ENOENT);
    EXPECT_EQ(q, 5);
    const std::string msg =
        "Failed to open message queue /never_created (No such file or directory)\n";
    EXPECT_TRUE(vboard::wait_until([&] { return sb().syslog().count(msg, kWarn) == 2; }))
        << sb().syslog().dump();
}

constexpr const char *kHwmon = "/sys/bus/i2c/devices/3-0020/hwmon";

TEST_F(SysfsTest, HwmonPathTakesTheLastEntry) {
    sb().make_dir(std::string(kHwmon) + "/hwmon2");
    char buf[64] = "fan1_input";
    EXPECT_EQ(kel_sys_serv_hwmon_path_find(kHwmon, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "/sys/bus/i2c/devices/3-0020/hwmon/hwmon2/fan1_input");

    sb().make_dir(std::string(kHwmon) + "/hwmon1");
    sb().make_dir(std::string(kHwmon) + "/hwmon10");
    sb().remove(std::string(kHwmon) + "/hwmon2");
    char buf2[64] = "pwm1";
    EXPECT_EQ(kel_sys_serv_hwmon_path_find(kHwmon, buf2, sizeof(buf2)), 3);
    EXPECT_STREQ(buf2, "/sys/bus/i2c/devices/3-0020/hwmon/hwmon10/pwm1");
}

TEST_F(SysfsTest, HwmonPathFailuresLeaveTheBufferAlone) {
    sb().make_dir(kHwmon);
    struct Case {
        const char *dir;
        std::string name;
        size_t size;
        int ret;
        std::string msg;
    };
    const std::string name31(31, 'n');
    const Case cases[] = {
        {kHwmon, "fan1_input", 64, -ENXIO,
         "Failed to find folder hwmon (No such file or directory)\n"},
        {"/sys/bus/i2c/devices/3-0099/hwmon", "fan1_input", 64, -ENOENT,
         "Failed to scandir /sys/bus/i2c/devices/3-0099/hwmon (No such file or directory)\n"},
        {kHwmon, name31 + "x", 64, -ENAMETOOLONG,
         "Failed to compose path in /sys/bus/i2c/devices/3-0020/hwmon (File name too long)\n"},
    };
    for (const auto &c : cases) {
        sb().syslog().clear();
        char buf[64] = {};
        memcpy(buf, c.name.c_str(), c.name.size() + 1);
        char before[64];
        memcpy(before, buf, sizeof(buf));
        EXPECT_EQ(kel_sys_serv_hwmon_path_find(c.dir, buf, c.size), c.ret) << c.name;
        EXPECT_EQ(memcmp(buf, before, sizeof(buf)), 0) << c.name;
        EXPECT_TRUE(sb().syslog().wait_for(c.msg, kWarn)) << sb().syslog().dump();
    }

    // A composed path that does not fit the caller's field fails whole.
    sb().make_dir(std::string(kHwmon) + "/hwmon3");
    char buf[64] = {};
    memcpy(buf, name31.c_str(), 32);
    EXPECT_EQ(kel_sys_serv_hwmon_path_find(kHwmon, buf, sizeof(buf)), -ENAMETOOLONG);
    EXPECT_EQ(std::string(buf), name31);
    // Exactly filling it, terminator included, is fine.
    char fit[52] = "fan1_input";  // 51 characters and the NUL
    EXPECT_EQ(kel_sys_serv_hwmon_path_find(kHwmon, fit, sizeof(fit)), 2);
    EXPECT_EQ(strlen(fit), sizeof(fit) - 1);
}

}  // namespace
