// The virtual board: a model of the switch's CPLDs, PSUs, fan trays, GPEs and
// 32 QSFP modules, served through FUSE at the board's paths inside a Sandbox.
//
// One class is both the builder and the live board: what is set before start()
// is the board as it powers up, what is called after it changes the running
// board (a module inserted, a PSU pulled). Every method is thread-safe.
//
//   vboard::Sandbox sb;
//   vboard::Board board(sb);
//   board.brd_type(1).psu(0, Psu::normal("FSE048-180G")).trays_all_good()
//        .qsfp(5, Qsfp::with_power_class(3)).start();
//
// Power-up, before the builder changes it: board type 0, every source idle
// (status 1) with control 0, both PSUs absent, every tray empty, no modules;
// LEDs 0; fans pwm 128, pwm_enable 2, fault_mask 0; port lines rst 00 (every
// cage held in reset), modsel ff, irq_msk 00 (masked), lpmode ff; irq_status
// ff; the three GPEs disabled.
//
// GPE 0x01 raises an event whenever "enabled and some source asserts with a
// non-zero control" becomes true; GPE 0x47 (ports 1-16) and 0x02 (17-32)
// whenever "enabled and some port with irq_msk 1 has its module's IntL
// asserted" becomes true.
//
// A module answers SMBus at 0x50 only while present, out of reset and
// selected; otherwise transfers fail with ENXIO. Held in reset it loses byte
// 93, its masks and the page select and deasserts IntL. Released, it boots
// after ready_delay_ms: Data_Not_Ready clears (unless never_ready) and it
// latches byte 6 bit 0, the initialisation complete flag, which no mask
// covers: IntL stays asserted until byte 6 is read. qsfp_interrupt() latches
// the same flag (ignored while the module is in reset).
//
// A module with a stuck interrupt (Qsfp::stuck_intl, qsfp_stuck()) asserts
// IntL whenever it is out of reset, booted or not, whatever is read or masked,
// so its GPE rises again each time it is enabled while the port's irq_msk is
// 1. Held in reset it deasserts IntL as any module does. The fault stays with
// the module until cleared; a module inserted with a fresh Qsfp is a new one.
// dump() marks such a module "stuck".
//
// A pulled tray reads rpm 0 and its Tray::fault values (0 unless set).
// PSU hwmon attributes fail with EIO while the PSU is absent, unpowered or
// silent (answers = false); its readings (Psu::readings) only while it is
// absent or silent: unpowered, a PSU runs on the standby supply and reads 0
// for its input voltage, both currents and both powers. The readings carry
// the PMBus core's labels: in1_label "vin", in2_label "vout1", curr1_label
// "iin", curr2_label "iout1", power1_label "pin", power2_label "pout1". Writes to read-only attributes and reads of
// write-only ones fail at open with EACCES, as kernfs refuses them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/sandbox.h"

namespace vboard {

// One write(2) to an attribute, one SMBus transfer, or one run of the fan-control script.
struct JournalEntry {
    enum class Kind { kWrite, kI2cRead, kI2cWrite, kScript };
    Kind kind = Kind::kWrite;
    std::string path;   // board path: "/sys/bus/i2c/devices/1-0032/power_led", "/dev/i2c-14",
                        // "/sys/firmware/acpi/interrupts/gpe01", "/etc/init.d/fan-ctrld"
    std::string bytes;  // kWrite: exactly the bytes written; kScript: its argument ("start")
    int bus = -1;       // I2C: the bus number (port + 9)
    uint8_t addr = 0;   // I2C: slave address given with I2C_SLAVE_FORCE
    uint8_t reg = 0;    // I2C: byte offset
    uint8_t value = 0;  // I2C: byte written or read (a block read: its first byte)
    int len = 0;        // I2C block read: the bytes asked for; 0 for a byte transfer
    int result = 0;     // 0, or the negated errno the caller got
};

// Injected behaviour of one attribute (by its board path).
struct Fault {
    enum class Kind { kNone, kMissing, kReadError, kWriteError, kRawText };
    Kind kind = Kind::kNone;
    int err = 0;       // errno for kReadError / kWriteError
    std::string text;  // kRawText: what every read returns, verbatim
    static Fault missing() { return {Kind::kMissing, 0, {}}; }
    static Fault read_error(int e) { return {Kind::kReadError, e, {}}; }
    static Fault write_error(int e) { return {Kind::kWriteError, e, {}}; }
    static Fault raw(std::string t) { return {Kind::kRawText, 0, std::move(t)}; }
};

struct Psu {
    bool present = true;
    bool powered = true;
    bool answers = true;  // PMBus device answers; false: hwmon reads fail with EIO
    std::string model = "FSE048-180G";
    std::array<int, 10> items{};  // vout_ov_fault .. fan1_alarm
    // PMBus readings in hwmon units: in1_input (input, mV), in2_input (output,
    // mV), curr1_input, curr2_input (input, output; mA), power1_input,
    // power2_input (input, output; uW), temp1_input..temp3_input (m°C),
    // fan1_input (rpm). A 12 V PSU on 230 V AC delivering 168 W at 91 %.
    std::array<long long, 10> readings{230000,    12000, 800,   14000, 184000000,
                                       168000000, 31000, 38500, 35000, 9800};
    static Psu normal(std::string model = "FSE048-180G");
    static Psu unpowered(std::string model = "FSE048-180G");
    static Psu absent();
};

struct Tray {
    bool present = true;
    int type = 0;  // fan_typeN
    std::array<int, 2> rpm{9600, 9600};
    std::array<int, 2> fault{0, 0};
    static Tray good(int type = 0);
    static Tray empty();
};

// What sits in a cage: an optical module (inventory, page 03h thresholds,
// live monitors), a passive copper cable (flat memory, nothing monitored), or
// a paged module that monitors nothing (byte 220 is 0).
enum class QsfpKind { kOptical, kCopper, kUnmonitored };
// The monitors a command sets, in °C, V, mW and mA.
enum class QsfpMonitor { kTemperature, kSupply, kRxPower, kTxBias, kTxPower };

struct Qsfp {
    QsfpKind kind = QsfpKind::kOptical;
    int power_class = 1;              // 1..7, encoded into byte 129 as SFF-8636 does
    int ready_delay_ms = 0;           // after release from reset, Data_Not_Ready clears
    bool never_ready = false;         // Data_Not_Ready stays 1
    std::optional<uint8_t> nack_reg;  // transfers to this byte fail with ENXIO
    bool stuck_intl = false;          // IntL asserted whenever out of reset
    static Qsfp with_power_class(int pc);
};

class Board {
  public:
    explicit Board(Sandbox &sb);
    ~Board();  // unmounts, stops acpid and the server
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Mounts the board at its paths, writes the fan-control stub, starts acpid.
    Board &start();

    // CPLD 1-0032 and its neighbours.
    Board &brd_type(int type);
    // Sets a system source's status line: name is the status attribute
    // ("vrhot_irq", "ps1_int", "fan_alert_int", ...); asserted reads 0.
    Board &source(const std::string &name, bool asserted);

    Board &psu(int index, const Psu &psu);  // index 0 = PS1 at 5-0058, 1 = PS2 at 5-0059
    Board &psu_power(int index, bool powered);
    Board &psu_item(int index, int item, int value);
    Board &psu_remove(int index);
    // Sets one PMBus reading by its attribute name ("in1_input", "power2_input",
    // "temp3_input", ...: Psu::readings) to value in hwmon units; an unknown
    // name throws std::invalid_argument.
    Board &psu_reading(int index, const std::string &name, long long value);

    Board &tray(int module, const Tray &tray);  // module 0..5 = tray 1..6
    Board &trays_all_good(int type = 0);
    Board &tray_remove(int module);
    Board &rotor(int fan, int rpm, int fault);  // fan 0..11, two per tray

    Board &qsfp(int port, const Qsfp &module);  // port 1..32; inserts the module
    Board &qsfp_remove(int port);
    // Latches an interrupt flag in the module (byte 6) so that it asserts IntL.
    Board &qsfp_interrupt(int port);
    // Sets or clears the stuck interrupt of the module in the port.
    Board &qsfp_stuck(int port, bool stuck);
    // The module's Data_Not_Ready stays 1 (true) or follows its boot (false).
    Board &qsfp_never_ready(int port, bool never);
    Board &qsfp_byte_set(int port, int page, int offset, uint8_t value);

    // Transceiver memory, monitors and faults. A monitor in °C, V, mW or mA,
    // lane 1..4 or 0 for every lane; a crossed threshold latches its flag.
    Board &qsfp_monitor(int port, QsfpMonitor what, int lane, double value);
    // Transfers touching that byte fail with ENXIO from now on (nullopt: none).
    Board &qsfp_nack(int port, std::optional<uint8_t> reg);
    // The module is pulled once after_bytes more bytes have been read from it:
    // the transfer under way fails with ENXIO and the cage is empty.
    Board &qsfp_pull_during_read(int port, int after_bytes);
    // The next `reads` reads of the byte return it XOR mask (page counts for 128-255).
    Board &qsfp_glitch(int port, int page, int offset, uint8_t mask, int reads = 1);
    // The port's adapter does I2C block reads (true, as at power-up) or not:
    // I2C_FUNCS then leaves I2C_FUNC_SMBUS_READ_I2C_BLOCK out and block transfers fail.
    Board &i2c_block(int port, bool has);

    // Writes the GPE's event line into acpid's FIFO now, whatever the sources say.
    Board &gpe_event(int gpe);

    Board &fault(const std::string &path, const Fault &f);
    Board &clear_fault(const std::string &path);

    // Reads without journalling: an attribute's text as a read would return it,
    // a module byte (page 0 or 3 for the upper half).
    std::string attr(const std::string &path) const;
    uint8_t qsfp_byte(int port, int page, int offset) const;

    std::vector<JournalEntry> journal() const;
    void clear_journal();
    // Waits until some journal entry satisfies pred.
    bool wait_journal(const std::function<bool(const JournalEntry &)> &pred,
                      Millis timeout = kDefaultWait) const;
    std::string dump() const;  // the whole board state, human readable

    Sandbox &sandbox();

    // The PSU's hwmon instance directory once new_device (or psu_instance)
    // made it, e.g. "/sys/bus/i2c/devices/5-0058/hwmon/hwmon2"; "" before.
    std::string psu_hwmon(int index) const;
    // Creates the PSU's driver instance as if new_device had been written
    // earlier (an instance left by a previous run of a daemon).
    Board &psu_instance(int index);
    // Events raised on a GPE (0x01, 0x47, 0x02) so far, gpe_event() included.
    unsigned gpe_count(int gpe) const;
    // Where the board's one FUSE filesystem is mounted; its trees are bound
    // at the board's paths.
    static constexpr const char *kMountDir = "/run/vboard/fs";

    // A board on the namespaces this process is in, with no Sandbox: it binds
    // its trees with mount(2) and runs acpid itself. For `vboard serve`
    // inside vboard-sandbox; sandbox() throws std::logic_error.
    Board();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
