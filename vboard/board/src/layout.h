// Where the board's hardware appears: device directories, attribute names and
// bus numbers, spelled out here on their own so that the board never borrows
// them from the software it is meant to test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

namespace vboard::layout {

inline constexpr const char *kDevices = "/sys/bus/i2c/devices";
inline constexpr const char *kGpeDir = "/sys/firmware/acpi/interrupts";
inline constexpr const char *kCpld1 = "/sys/bus/i2c/devices/1-0031";
inline constexpr const char *kCpld2 = "/sys/bus/i2c/devices/1-0032";
inline constexpr const char *kCpld3 = "/sys/bus/i2c/devices/1-0033";
inline constexpr const char *kNewDevice = "/sys/bus/i2c/devices/i2c-5/new_device";
inline constexpr const char *kDeleteDevice = "/sys/bus/i2c/devices/i2c-5/delete_device";
inline constexpr const char *kPsuDriver = "fse000";
inline constexpr const char *kFanScript = "/etc/init.d/fan-ctrld";
// Inside the mount only: the fan-control stub writes its argument here.
inline constexpr const char *kScriptCtl = "/vboard/fan-ctrld";

// The GPEs the CPLDs raise: system sources, ports 1-16, ports 17-32.
inline constexpr std::array<int, 3> kGpes{0x01, 0x47, 0x02};
inline constexpr int kGpeSystem = 0, kGpeLowPorts = 1, kGpeHighPorts = 2;

struct Source {
    const char *device;   // CPLD directory
    const char *status;   // reads 0 while asserting
    const char *control;  // non-zero lets it reach GPE 0x01
};
inline constexpr std::array<Source, 8> kSources{{
    {kCpld1, "vrhot_irq", "vrhot_irq_en"},
    {kCpld1, "cpu_thermtrip_irq", "cpu_thermtrip_irq_en"},
    {kCpld1, "temp_alert_irq", "temp_alert_irq_en"},
    {kCpld2, "ps1_int", "ps1_int_msk"},
    {kCpld2, "ps2_int", "ps2_int_msk"},
    {kCpld2, "usb_fault", "usb_fault_msk"},
    {kCpld2, "pcie_int", "pcie_int_msk"},
    {kCpld2, "fan_alert_int", "fan_alert_int_msk"},
}};

inline constexpr int kPsus = 2;
inline constexpr std::array<const char *, 2> kPsuDevice{"/sys/bus/i2c/devices/5-0058",
                                                        "/sys/bus/i2c/devices/5-0059"};
inline constexpr std::array<int, 2> kPsuAddr{0x58, 0x59};
// psu_en_status_fld: per PSU the "no power" and "absent" bits.
inline constexpr std::array<int, 2> kPsuNoPowerBit{6, 2};
inline constexpr std::array<int, 2> kPsuAbsentBit{7, 3};
inline constexpr std::array<const char *, 10> kPsuItems{
    "vout_ov_fault", "vout_uv_fault",  "curr2_crit_alarm", "curr2_max_alarm", "ot_fault",
    "ot_warning",    "vin_uv_warning", "vin_uv_fault",     "fan1_fault",      "fan1_alarm"};
// The standard PMBus readings of a PSU's hwmon instance, in the order of
// Psu::readings, and the labels the kernel's PMBus core gives them (the
// temperatures and the fan have none).
inline constexpr size_t kPsuReadingNum = 10;
inline constexpr std::array<const char *, kPsuReadingNum> kPsuReadings{
    "in1_input",    "in2_input",    "curr1_input", "curr2_input", "power1_input",
    "power2_input", "temp1_input",  "temp2_input", "temp3_input", "fan1_input"};
inline constexpr std::array<const char *, kPsuReadingNum> kPsuReadingLabels{
    "vin", "vout1", "iin", "iout1", "pin", "pout1", nullptr, nullptr, nullptr, nullptr};
// Readings of the input side and the load: 0 while the PSU has lost its input.
inline constexpr std::array<bool, kPsuReadingNum> kPsuReadingNeedsInput{
    true, false, true, true, true, true, false, false, false, false};
// hwmon instances are numbered as the kernel would: the fan controllers probe
// first (0 and 1), PSU instances count on from here.
inline constexpr int kFirstPsuHwmon = 2;

inline constexpr int kTrays = 6;
inline constexpr int kFans = 12;
inline constexpr int kFansPerController = 6;
inline constexpr std::array<const char *, 2> kFanController{"/sys/bus/i2c/devices/3-0020",
                                                            "/sys/bus/i2c/devices/3-0023"};

inline constexpr int kPorts = 32;
inline constexpr int kFirstPortBus = 10;  // port p is on /dev/i2c-(p + 9)
inline constexpr int kModuleAddr = 0x50;
struct PortGroup {
    const char *device;
    const char *prefix;
    int first_port;
};
inline constexpr std::array<PortGroup, 4> kPortGroups{{
    {kCpld2, "port_1_8_", 1},
    {kCpld2, "port_9_16_", 9},
    {kCpld3, "port_17_24_", 17},
    {kCpld3, "port_25_32_", 25},
}};

inline std::string join(const char *dir, const std::string &name) {
    return std::string(dir) + "/" + name;
}
inline std::string i2c_dev(int bus) {
    return "/dev/i2c-" + std::to_string(bus);
}
inline std::string gpe_file(int gpe) {
    char name[8];
    snprintf(name, sizeof name, "gpe%.2X", static_cast<unsigned>(gpe) & 0xff);
    return join(kGpeDir, name);
}
inline std::string fan_hwmon(int controller) {
    return join(kFanController[controller], "hwmon/hwmon" + std::to_string(controller));
}

}  // namespace vboard::layout
