// PSUs: the status word, driver instantiation through new_device, hwmon reads.
#include <fcntl.h>

#include <cerrno>

#include "fixture.h"

namespace vboard::test {
namespace {

const std::string kNewDevice = kDev + "i2c-5/new_device";

std::string buffer64(const std::string &text) {
    std::string b(64, '\0');
    b.replace(0, text.size(), text);
    return b;
}

using PsuDriver = BoardTest;

TEST_F(PsuDriver, NewDeviceCreatesTheHwmonInstance) {
    board().psu(0, Psu::normal("FSE050-180G")).psu_item(0, 4, 1).start();
    EXPECT_EQ(open_errno(kDev + "5-0058/hwmon", O_RDONLY), ENOENT);
    ASSERT_EQ(write_once(kNewDevice, buffer64("fse000 88")), 0);
    std::string dir = board().psu_hwmon(0);
    EXPECT_EQ(dir, kDev + "5-0058/hwmon/hwmon2");
    EXPECT_EQ(read_text(dir + "/mfr_model"), "FSE050-180G\n");
    EXPECT_EQ(read_text(dir + "/ot_fault"), "1\n");
    EXPECT_EQ(read_text(dir + "/vout_ov_fault"), "0\n");
    EXPECT_EQ(write_once(kNewDevice, buffer64("fse000 88")), EBUSY);
    EXPECT_EQ(write_once(kNewDevice, buffer64("fse000 89")), 0);
    EXPECT_EQ(board().psu_hwmon(1), kDev + "5-0059/hwmon/hwmon3");
}

TEST_F(PsuDriver, NewDeviceRefusesOtherText) {
    board().start();
    for (const char *bad : {"fse000", "fse001 88", "fse000 87", "fse000 88 1", ""})
        EXPECT_EQ(write_once(kNewDevice, buffer64(bad)), EINVAL) << bad;
    EXPECT_EQ(board().psu_hwmon(0), "");
}

TEST_F(PsuDriver, SilentPsuFailsReadsWithEio) {
    board().psu(0, Psu::normal()).psu(1, Psu::unpowered()).psu_instance(0).psu_instance(1).start();
    EXPECT_EQ(read_text(kCpld2 + "psu_en_status_fld"), "4\n");
    std::string out;
    EXPECT_EQ(read_once(board().psu_hwmon(1) + "/fan1_fault", out), EIO);
    EXPECT_EQ(read_once(board().psu_hwmon(0) + "/fan1_fault", out), 0);
    board().psu_remove(0);
    EXPECT_EQ(read_text(kCpld2 + "psu_en_status_fld"), "c4\n");
    EXPECT_EQ(read_once(board().psu_hwmon(0) + "/mfr_model", out), EIO);
}

}  // namespace
}  // namespace vboard::test
