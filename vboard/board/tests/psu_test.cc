// PSUs: the status word, driver instantiation through new_device, hwmon reads
// and the PMBus readings beside them.
#include <fcntl.h>

#include <cerrno>

#include "control.h"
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

// A PSU on 230 V AC with a 12 V output, as set through the builder: values in
// the units of the kernel's hwmon interface (mV, mA, uW, m°C, rpm).
Psu measured_psu() {
    Psu p = Psu::normal();
    p.readings = {231500, 12050, 1250, 22000, 287000000, 265100000, 29000, 41500, 36250, 11200};
    return p;
}

using PsuReadings = BoardTest;

// Each standard reading beside its label, as the PMBus core names them; the
// temperatures and the fan carry no label.
TEST_F(PsuReadings, OfferedWithThePmbusLabels) {
    board().psu(1, measured_psu()).psu_instance(1).start();
    const std::string dir = board().psu_hwmon(1) + "/";
    const struct {
        const char *attr, *value, *label;
    } cases[] = {
        {"in1_input", "231500\n", "vin\n"},         {"in2_input", "12050\n", "vout1\n"},
        {"curr1_input", "1250\n", "iin\n"},         {"curr2_input", "22000\n", "iout1\n"},
        {"power1_input", "287000000\n", "pin\n"},   {"power2_input", "265100000\n", "pout1\n"},
        {"temp1_input", "29000\n", nullptr},         {"temp2_input", "41500\n", nullptr},
        {"temp3_input", "36250\n", nullptr},         {"fan1_input", "11200\n", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_text(dir + c.attr), c.value) << c.attr;
        std::string kind(c.attr, std::string_view(c.attr).find('_'));
        if (c.label != nullptr) {
            EXPECT_EQ(read_text(dir + kind + "_label"), c.label) << c.attr;
        } else {
            EXPECT_EQ(open_errno(dir + kind + "_label", O_RDONLY), ENOENT) << c.attr;
        }
    }
}

// The psu command and the builder's call set a reading by its attribute name;
// a name that is no reading is refused with the list.
TEST_F(PsuReadings, SetByCommandAndCall) {
    board().psu(0, Psu::normal()).psu_instance(0).start();
    const std::string dir = board().psu_hwmon(0) + "/";
    EXPECT_EQ(control::execute(board(), "psu reading 1 power1_input 612000000"), "ok\n");
    EXPECT_EQ(control::execute(board(), "psu reading 1 temp2_input 0x10000"), "ok\n");
    board().psu_reading(0, "fan1_input", 4200);
    EXPECT_EQ(read_text(dir + "power1_input"), "612000000\n");
    EXPECT_EQ(read_text(dir + "temp2_input"), "65536\n");
    EXPECT_EQ(read_text(dir + "fan1_input"), "4200\n");
    EXPECT_EQ(control::execute(board(), "psu reading 1 power3_input 5"),
              "error: unknown reading power3_input (in1_input, in2_input, curr1_input, "
              "curr2_input, power1_input, power2_input, temp1_input, temp2_input, "
              "temp3_input or fan1_input)\n");
    EXPECT_EQ(control::execute(board(), "psu reading 2 in1_input 12V"),
              "error: not a number: 12V\n");
    EXPECT_THROW(board().psu_reading(0, "vin", 1), std::invalid_argument);
}

// Without input the PSU still answers on the standby supply: input voltage,
// currents and powers read 0, the output voltage, temperatures and fan go on;
// with the input back every reading is what it was. Pulled, it answers nothing.
TEST_F(PsuReadings, InputLossZeroesTheInputSide) {
    board().psu(0, measured_psu()).psu_instance(0).start();
    const std::string dir = board().psu_hwmon(0) + "/";
    const std::pair<const char *, const char *> unpowered[] = {
        {"in1_input", "0\n"},       {"in2_input", "12050\n"},    {"curr1_input", "0\n"},
        {"curr2_input", "0\n"},     {"power1_input", "0\n"},     {"power2_input", "0\n"},
        {"temp1_input", "29000\n"}, {"temp2_input", "41500\n"}, {"temp3_input", "36250\n"},
        {"fan1_input", "11200\n"},
    };
    board().psu_power(0, false);
    for (auto [attr, value] : unpowered) EXPECT_EQ(read_text(dir + attr), value) << attr;
    std::string out;
    EXPECT_EQ(read_once(dir + "vin_uv_fault", out), EIO);
    board().psu_power(0, true);
    EXPECT_EQ(read_text(dir + "in1_input"), "231500\n");
    EXPECT_EQ(read_text(dir + "power2_input"), "265100000\n");
    board().psu_remove(0);
    EXPECT_EQ(read_once(dir + "in2_input", out), EIO);
    EXPECT_EQ(read_text(dir + "in1_label"), "vin\n");
}

}  // namespace
}  // namespace vboard::test
