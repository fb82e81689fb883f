// The board as state and behaviour, with no serving attached: a tree of
// attribute files addressed by board path, the SMBus side of the QSFP cages,
// the GPEs and the journal. Not thread-safe: the owner serialises calls.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sff8636.h"
#include "vboard/board.h"

namespace vboard {

enum class NodeKind { kNone, kDir, kAttr, kI2cDev, kCtl };
enum Access : int { kRead = 1, kWrite = 2, kReadWrite = 3 };

struct NodeInfo {
    NodeKind kind = NodeKind::kNone;
    int access = kRead;
};

struct DirEntry {
    std::string name;
    NodeKind kind;
};

// One SMBus transfer; size as i2c-dev numbers them.
struct SmbusXfer {
    enum Size { kQuick = 0, kByte = 1, kByteData = 2, kI2cBlockData = 8 };
    bool read = true;
    uint8_t command = 0;
    int size = kByteData;
    uint8_t data = 0;  // in for writes, out for reads
    // kI2cBlockData reads: len bytes (1..32) from command on into block.
    int len = 0;
    std::array<uint8_t, 32> block{};
};

class Model {
  public:
    Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
    // Called, in order, for every GPE the board raises.
    void set_gpe_sink(std::function<void(int gpe)> sink) { gpe_sink_ = std::move(sink); }

    // The file tree. Results are 0 or a negated errno.
    int stat(const std::string &path, NodeInfo &out) const;
    int list(const std::string &dir, std::vector<DirEntry> &out) const;
    int open(const std::string &path, bool for_read, bool for_write) const;
    int read(const std::string &path, std::string &out) const;
    int write(const std::string &path, std::string_view bytes);
    int smbus(int bus, uint8_t addr, SmbusXfer &x);

    // Board state, as the builder and the live controls change it.
    void brd_type(int type);
    void source(const std::string &name, bool asserted);
    void psu(int index, const Psu &psu);
    void psu_power(int index, bool powered);
    void psu_item(int index, int item, int value);
    void psu_remove(int index);
    void psu_reading(int index, const std::string &name, long long value);
    void psu_instantiate(int index);
    std::string psu_hwmon(int index) const;
    void tray(int module, const Tray &tray);
    void tray_remove(int module);
    void rotor(int fan, int rpm, int fault);
    void qsfp(int port, const Qsfp &module);
    void qsfp_remove(int port);
    void qsfp_interrupt(int port);
    void qsfp_stuck(int port, bool stuck);
    void qsfp_never_ready(int port, bool never);
    void qsfp_byte_set(int port, int page, int offset, uint8_t value);
    uint8_t qsfp_byte(int port, int page, int offset) const;
    void qsfp_monitor(int port, QsfpMonitor what, int lane, double value);
    void qsfp_nack(int port, std::optional<uint8_t> reg);
    void qsfp_pull_during_read(int port, int after_bytes);
    void qsfp_glitch(int port, int page, int offset, uint8_t mask, int reads);
    void i2c_block(int port, bool has);
    bool i2c_block(int bus) const;
    void gpe_event(int gpe);
    unsigned gpe_count(int gpe) const;

    void fault(const std::string &path, const Fault &f);
    std::string attr(const std::string &path) const;

    const std::vector<JournalEntry> &journal() const { return journal_; }
    void clear_journal() { journal_.clear(); }
    void note_script(const std::string &arg);

    // Completes module boots that are due and raises GPEs whose condition rose.
    void settle();
    std::optional<Clock::time_point> next_deadline() const;

    std::string dump() const;

  private:
    using Show = std::function<int(std::string &)>;
    using Store = std::function<int(std::string_view)>;
    struct Node {
        NodeKind kind = NodeKind::kAttr;
        int access = kRead;
        Show show;
        Store store;
    };
    struct SourceState {
        bool asserted = false;
        int control = 0;
    };
    struct PsuState {
        Psu cfg = Psu::absent();
        int hwmon = -1;  // instance number once new_device created it
    };
    struct FanState {
        int fault_mask = 0;
        int pwm = 128;
        int pwm_enable = 2;
    };
    struct GpeState {
        bool enabled = false;
        bool level = false;
        unsigned count = 0;
    };

    // Tree building (model_tree.cc).
    void add(const std::string &path, int access, Show show, Store store,
             NodeKind kind = NodeKind::kAttr);
    void add_text(const std::string &path, std::function<std::string()> text);
    void add_int(const std::string &path, int access, int base, int *slot, int lo, int hi);
    void build_system();
    void build_fans();
    void build_ports();
    void build_psu_instance(int index);
    const Node *node(const std::string &path) const;
    bool missing(const std::string &path) const;
    const Fault *fault_at(const std::string &path) const;
    bool is_dir(const std::string &path) const;

    // Store handlers with side effects.
    int store_gpe(int index, std::string_view bytes);
    int store_new_device(std::string_view bytes);
    int store_delete_device(std::string_view bytes);
    int store_port_reg(uint32_t &reg, int first_port, std::string_view bytes, bool is_reset);
    void reset_lines_changed(uint32_t before, uint32_t after);

    int psu_status_word() const;
    bool psu_answers(int index) const;
    void build_psu_readings(int index, const std::string &dir);
    int tray_present_bits() const;
    Module *module(int port) const;
    bool port_pending(int port) const;
    uint32_t port_reg(int first_port, uint32_t reg) const;
    bool gpe_condition(int index) const;
    void raise(int index);
    void journal_i2c(int bus, uint8_t addr, const SmbusXfer &x, int result);
    static void check_port(int port);
    void dump_system(std::ostream &o) const;
    void dump_fans(std::ostream &o) const;
    void dump_ports(std::ostream &o) const;

    std::map<std::string, Node, std::less<>> nodes_;
    std::map<std::string, Fault, std::less<>> faults_;
    int missing_faults_ = 0;
    std::vector<JournalEntry> journal_;
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
    std::function<void(int)> gpe_sink_;

    int brd_type_ = 0;
    std::array<SourceState, 8> sources_{};
    int power_led_ = 0, fan_led_ = 0;
    std::array<int, 6> tray_led_{};
    std::array<PsuState, 2> psus_{};
    int next_hwmon_ = 2;
    std::array<Tray, 6> trays_;
    std::array<FanState, 12> fans_{};
    // Port lines as 32-bit maps, bit p-1 for port p. Power-up: every cage
    // held in reset, deselected, its interrupt masked, low power asserted.
    uint32_t irq_msk_ = 0, modsel_ = 0xffffffff, rst_ = 0, lpmode_ = 0xffffffff;
    std::array<std::unique_ptr<Module>, 32> modules_;
    // Per port: 1 + the bytes left to read before the module is pulled, 0 when not armed.
    std::array<int, 32> pull_after_{};
    uint32_t no_block_ = 0;  // ports whose adapter has no I2C block reads
    Module *live_module(int port);
    int block_read(int port, Module &m, SmbusXfer &x);
    std::array<GpeState, 3> gpes_{};
};

}  // namespace vboard
