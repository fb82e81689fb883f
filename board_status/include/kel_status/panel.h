// The board panel: everything kel-board-status shows, read in one pass from the
// board's CPLD and hwmon attributes. Reading never writes and never touches I2C.
#pragma once

#include <time.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kel_status {

// Why an attribute could not be read: a small fixed set, for metrics.
enum class Reason {
    kNone,        // it was read
    kMissing,     // no such file or directory (ENOENT)
    kUnreadable,  // open, read or listing failed with another errno
    kNotANumber,  // read, but not a number
    kOutOfRange,  // read, a number beyond what a long holds
    kNoInstance,  // an hwmon directory without a driver instance in it
    kMalformed,   // a file read whole that is not of its documented form
};

// "missing", "unreadable", "not_a_number", "out_of_range", "no_instance",
// "malformed"; "" for kNone.
const char *reason_name(Reason r);

// The errno's name ("EIO"), or its number as text when it has none.
std::string errno_name(int err);

// One attribute as read: its number (or text), or why it could not be read.
struct Value {
    std::string path;
    std::optional<long> number;  // hexadecimal or decimal attributes
    std::string text;            // text attributes (mfr_model), trailing newline removed
    std::string error;           // empty when read; else "No such file or directory", ...
    Reason reason = Reason::kNone;
    int err = 0;  // the errno when reason is kMissing or kUnreadable
    bool ok() const { return error.empty(); }
    // The number, or fallback when unreadable.
    long get(long fallback = 0) const { return number.value_or(fallback); }
};

// One CPLD port group: eight ports, bit k = first_port + k.
struct PortGroup {
    int first_port = 0;
    Value present;     // 0 = module present
    Value rst;         // 0 = held in reset
    Value modsel;      // 0 = selected
    Value irq_msk;     // 0 = interrupt masked
    Value irq_status;  // 0 = interrupt pending
};

inline constexpr int kPsuItems = 10;
extern const std::array<const char *, kPsuItems> kPsuItemNames;  // vout_ov_fault .. fan1_alarm
extern const std::array<const char *, 4> kPsuModels;             // by type code

// One standard hwmon reading of a PSU's driver instance: inN (mV), currN (mA),
// powerN (uW), tempN (m°C) or fanN (rpm), from its sensor_input attribute.
struct Reading {
    std::string sensor;  // "in1", "curr2", "power1", "temp3", "fan1"
    Value label;         // sensor_label; its path empty when the driver names none
    Value value;         // sensor_input, in hwmon units
};

struct Psu {
    int number = 0;               // 1 or 2
    std::optional<bool> present;  // from psu_en_status_fld; unset when unreadable
    std::optional<bool> powered;
    std::string hwmon;  // the driver instance directory, "" when there is none
    Value model;        // mfr_model, read when present, powered and instantiated
    std::array<Value, kPsuItems> items;
    bool hwmon_read = false;  // model and items were read
    // Every standard reading the instance offers, in voltage, current, power,
    // temperature, fan order, each by number; empty without an instance.
    std::vector<Reading> readings;
};

struct Fan {
    Value rpm;    // fanK_input
    Value duty;   // pwmK
    Value fault;  // fanK_fault
};

struct Tray {
    int number = 0;               // 1..6
    std::optional<bool> present;  // from fan_tray1_6_present; unset when unreadable
    Value type;                   // fan_typeN, airflow
    Value led;                    // fan_trayN_led
    std::array<Fan, 2> fans;
};

// A file a daemon publishes, and when it was last replaced.
struct Published {
    std::string path;
    std::optional<time_t> mtime;  // unset while there is no such file
};

// Whether a daemon runs: its pid file names a live process of the daemon's
// name, and that process holds the daemon's instance lock.
struct Daemon {
    std::string name;             // kel_irq_sysd, kel_xcvr_servd
    std::optional<bool> up;       // unset when it could not be told
    std::string why;              // when not up (or unknown): the panel's words for it
    std::optional<long> pid;      // the pid file's pid
    std::optional<double> start;  // the process's start, seconds since the epoch
    std::vector<Published> files;
    Value pid_file;  // read; listed as unreadable only for an error other than ENOENT
    Value locks;     // /proc/locks, when it was needed and could not be read
};

// What kel_irq_sysd has counted since it started (its events.json).
struct EventCount {
    std::string name;  // a source (VRHOT) or an event (plugged)
    long count = 0;
    std::optional<long> last;  // seconds since the epoch of the last one
};
struct EventGroup {
    int number = 0;  // the PSU or tray
    std::vector<EventCount> events;
};
struct Events {
    Value file;  // the file; an error when unreadable or malformed
    bool read = false;
    long pid = 0;
    long start = 0;  // the counting daemon's start, seconds since the epoch
    std::vector<EventCount> interrupts;
    std::vector<EventGroup> psus, trays;
};

// What kel_xcvr_servd last read of one QSFP module, from its transceivers.json
// (kel-xcvr-servd-transceivers.schema.json, schema 1). Times are seconds since
// the epoch; values in degrees Celsius, volts, watts and amperes. Text is the
// module's bytes as they were (the file's \\ and \\xHH escapes undone).
inline constexpr int kXcvrLanes = 4;
inline constexpr int kXcvrLevels = 4;
// The threshold levels in the order the tool shows them.
inline constexpr const char *kXcvrLevelNames[kXcvrLevels] = {"high_alarm", "high_warning",
                                                             "low_warning", "low_alarm"};
using XcvrLevels = std::array<std::optional<double>, kXcvrLevels>;  // kXcvrLevelNames order

struct XcvrInventory {
    double read_at = 0;
    int identifier = 0;  // SFF-8024: 0x0c QSFP, 0x0d QSFP+, 0x11 QSFP28
    bool flat_memory = false, monitors = false;
    std::string vendor, vendor_oui, part_number, revision, serial, date_code;
    std::optional<double> wavelength_nm;  // optical modules only
    bool cc_base_ok = true, cc_ext_ok = true;
};

struct XcvrThresholds {
    double read_at = 0;
    XcvrLevels temperature, supply, rx_power, tx_bias, tx_power;
};

struct XcvrMonitors {
    double read_at = 0;
    std::optional<double> temperature;  // unset: the module has no sensor
    double supply = 0;
    std::array<double, kXcvrLanes> rx_power{}, tx_bias{}, tx_power{};
};

struct XcvrError {
    double at = 0;
    std::string what;  // inventory, thresholds, diagnostics
    int byte = 0;
    std::string error;
};

struct XcvrPort {
    int port = 0;
    std::string state;  // empty, not_ready, set_up, setup_failed, left_masked
    std::optional<XcvrInventory> inventory;
    std::optional<XcvrThresholds> thresholds;
    std::optional<XcvrMonitors> monitors;
    std::vector<std::string> flags_raised;                  // at the last read
    std::vector<std::pair<std::string, long>> flag_counts;  // since the set-up
    bool stale = false;                                     // the daemon's last read of it failed
    long read_errors = 0;
    std::optional<XcvrError> last_error;
};

// The file, and whether what it says is current: kel_xcvr_servd runs, wrote
// it itself, and has replaced it within three read intervals while any module
// is set up (with none set up it is written only when a port changes).
struct Transceivers {
    Value file;  // an error when unreadable or malformed
    bool read = false;
    double now = 0;  // when it was read
    long pid = 0;
    double started_at = 0, written_at = 0;
    long interval = 0;
    std::vector<XcvrPort> ports;  // as the file lists them, 1..32
    bool current = false;
    // When not current, in the panel's words: "kel_xcvr_servd not running",
    // "left by an earlier kel_xcvr_servd (pid 812)", "kel_xcvr_servd replaces it
    // every 10 s" (the file is older than three times that).
    std::string why;
};

struct Panel {
    // False when neither port CPLD (1-0032, 1-0033) is there: no board to read,
    // and nothing else was read.
    bool board = true;
    Value brd_type;
    Value psu_status;  // psu_en_status_fld
    Value power_led;
    Value fan_led;
    Value tray_present;
    std::array<PortGroup, 4> ports;
    std::array<Psu, 2> psus;
    std::array<Tray, 6> trays;
    std::array<Value, 2> fan_ctrl;  // hwmon instance directories of 3-0020 and 3-0023
    std::vector<Daemon> daemons;    // kel_irq_sysd, kel_xcvr_servd
    Events events;
    Transceivers transceivers;
    // Every attribute or directory that was expected but could not be read.
    std::vector<const Value *> unreadable() const;
};

// Reads each daemon's state from its pid file, /proc and its instance lock as
// /proc/locks shows it. Never takes the lock.
std::vector<Daemon> read_daemons();

// Reads kel_irq_sysd's events file. Its absence is an error only while the
// daemon runs (running says so).
Events read_events(bool running);

// Reads kel_xcvr_servd's transceivers.json at time now and judges it against
// the daemon's state (xcvr: the kel_xcvr_servd entry of read_daemons()).
Transceivers read_transceivers(const Daemon &xcvr, double now);

// The standard readings of the PSU driver instance in dir.
std::vector<Reading> read_readings(const std::string &dir);

// Reads the whole panel. Reads are independent: one failure does not stop the rest.
Panel read_panel();

// The panel as text, at most 80 columns wide, ending in a newline. Unreadable
// values show as "?" in place and are listed at the end with their reason.
// Text from the board is shown by the rule of text_escape.h: no control
// character of the board's reaches the terminal.
// With colour, faults are wrapped in ANSI colour sequences (for a terminal).
std::string render_panel(const Panel &panel, bool colour = false);

// The panel as one JSON object on one line, ending in a newline; `when` is
// the time of the read. Its schema is kel-board-status.schema.json.
std::string render_json(const Panel &panel, time_t when);

// The panel in the Prometheus text exposition format, metrics prefixed kel_.
std::string render_prometheus(const Panel &panel);

// Replaces path with content whole or not at all: a temporary file in the same
// directory, not matching *.prom, renamed over it. Mode 0644. 0 or a negated errno.
int write_atomically(const std::string &path, const std::string &content);

// "path: unreadable (reason)" for each unreadable attribute, the path and the
// reason shown by the rule of text_escape.h.
std::vector<std::string> unreadable_lines(const Panel &panel);

}  // namespace kel_status
