// Every fixed path of the board, spelled once. The CPLD attributes are those of
// the board's CPLD driver; the hwmon directories those of the PSU and fan drivers.
#pragma once

#define KEL_I2C_DEVICES "/sys/bus/i2c/devices"
#define KEL_CPLD1 KEL_I2C_DEVICES "/1-0031"  // system sources
#define KEL_CPLD2 KEL_I2C_DEVICES "/1-0032"  // system sources, PSU, fans, LEDs, ports 1-16
#define KEL_CPLD3 KEL_I2C_DEVICES "/1-0033"  // ports 17-32

// Interrupt status (0 = asserting) and control of the system sources.
#define KEL_VRHOT_IRQ KEL_CPLD1 "/vrhot_irq"
#define KEL_VRHOT_IRQ_EN KEL_CPLD1 "/vrhot_irq_en"
#define KEL_CPU_THERMTRIP_IRQ KEL_CPLD1 "/cpu_thermtrip_irq"
#define KEL_CPU_THERMTRIP_IRQ_EN KEL_CPLD1 "/cpu_thermtrip_irq_en"
#define KEL_TEMP_ALERT_IRQ KEL_CPLD1 "/temp_alert_irq"
#define KEL_TEMP_ALERT_IRQ_EN KEL_CPLD1 "/temp_alert_irq_en"
#define KEL_PS1_INT KEL_CPLD2 "/ps1_int"
#define KEL_PS1_INT_MSK KEL_CPLD2 "/ps1_int_msk"
#define KEL_PS2_INT KEL_CPLD2 "/ps2_int"
#define KEL_PS2_INT_MSK KEL_CPLD2 "/ps2_int_msk"
#define KEL_USB_FAULT KEL_CPLD2 "/usb_fault"
#define KEL_USB_FAULT_MSK KEL_CPLD2 "/usb_fault_msk"
#define KEL_PCIE_INT KEL_CPLD2 "/pcie_int"
#define KEL_PCIE_INT_MSK KEL_CPLD2 "/pcie_int_msk"
#define KEL_FAN_ALERT_INT KEL_CPLD2 "/fan_alert_int"
#define KEL_FAN_ALERT_INT_MSK KEL_CPLD2 "/fan_alert_int_msk"

// PSU presence and power, board type.
#define KEL_PSU_EN_STATUS_FLD KEL_CPLD2 "/psu_en_status_fld"
#define KEL_BRD_TYPE KEL_CPLD2 "/brd_type"
#define KEL_POWER_LED KEL_CPLD2 "/power_led"

// Bits of psu_en_status_fld by PSU, PS1 first: set when the PSU has no power,
// set when its slot is empty.
inline constexpr int KEL_PSU_NUM = 2;
inline constexpr int KEL_PSU_NO_POWER_BIT[KEL_PSU_NUM] = {6, 2};
inline constexpr int KEL_PSU_ABSENT_BIT[KEL_PSU_NUM] = {7, 3};

// Fan trays: panel and tray LEDs, airflow types, presence (bit m set = tray m+1 empty).
#define KEL_FAN_LED KEL_CPLD2 "/fan_led"
#define KEL_FAN_TRAY_LED(n) KEL_CPLD2 "/fan_tray" #n "_led"
#define KEL_FAN_TYPE(n) KEL_CPLD2 "/fan_type" #n
#define KEL_FAN_TRAY_PRESENT KEL_CPLD2 "/fan_tray1_6_present"
inline constexpr int KEL_FAN_TRAY_NUM = 6;
inline constexpr const char *const KEL_FAN_TRAY_LEDS[KEL_FAN_TRAY_NUM] = {
    KEL_FAN_TRAY_LED(1), KEL_FAN_TRAY_LED(2), KEL_FAN_TRAY_LED(3),
    KEL_FAN_TRAY_LED(4), KEL_FAN_TRAY_LED(5), KEL_FAN_TRAY_LED(6)};
inline constexpr const char *const KEL_FAN_TYPES[KEL_FAN_TRAY_NUM] = {
    KEL_FAN_TYPE(1), KEL_FAN_TYPE(2), KEL_FAN_TYPE(3),
    KEL_FAN_TYPE(4), KEL_FAN_TYPE(5), KEL_FAN_TYPE(6)};

// QSFP port groups: <group>present, irq_status (read), irq_msk, modsel, rst, lpmode (write).
#define KEL_PORT_1_8 KEL_CPLD2 "/port_1_8_"
#define KEL_PORT_9_16 KEL_CPLD2 "/port_9_16_"
#define KEL_PORT_17_24 KEL_CPLD3 "/port_17_24_"
#define KEL_PORT_25_32 KEL_CPLD3 "/port_25_32_"

// PSU driver instantiation and the hwmon directories of its two instances.
#define KEL_PSU_NEW_DEVICE KEL_I2C_DEVICES "/i2c-5/new_device"
#define KEL_PSU1_HWMON KEL_I2C_DEVICES "/5-0058/hwmon"
#define KEL_PSU2_HWMON KEL_I2C_DEVICES "/5-0059/hwmon"
inline constexpr const char *const KEL_PSU_HWMON[KEL_PSU_NUM] = {KEL_PSU1_HWMON, KEL_PSU2_HWMON};
// Attributes of a PSU driver instance: its model, and the status items by item
// number (1 = active).
#define KEL_PSU_MODEL_ATTR "mfr_model"
inline constexpr int KEL_PSU_ITEM_NUM = 10;
inline constexpr const char *const KEL_PSU_ITEM_NAMES[KEL_PSU_ITEM_NUM] = {
    "vout_ov_fault", "vout_uv_fault",  "curr2_crit_alarm", "curr2_max_alarm", "ot_fault",
    "ot_warning",    "vin_uv_warning", "vin_uv_fault",     "fan1_fault",      "fan1_alarm"};

// Fan controllers: trays 1-3 and trays 4-6, two fans a tray, the controller's
// local fans 1-6 in tray order.
#define KEL_FAN_CTRL1_HWMON KEL_I2C_DEVICES "/3-0020/hwmon"
#define KEL_FAN_CTRL2_HWMON KEL_I2C_DEVICES "/3-0023/hwmon"
inline constexpr int KEL_FAN_TRAYS_PER_CTRL = 3;
inline constexpr int KEL_FANS_PER_TRAY = 2;

// ACPI GPE control files and the acpid socket.
#define KEL_GPE_PATH_FMT "/sys/firmware/acpi/interrupts/gpe%.2X"
#define KEL_ACPID_SOCKET "/var/run/acpid.socket"
#define KEL_GPE_LINE_FMT "kel_acpi PNP0C01:00 000000%.2X 00000000"

// QSFP cage management interfaces, /dev/i2c-10 .. /dev/i2c-41 (bus = port + 9).
#define KEL_I2C_DEV_FMT "/dev/i2c-%u"

// The platform's fan-control service.
#define KEL_FAN_CTRL_SCRIPT "/etc/init.d/fan-ctrld"
