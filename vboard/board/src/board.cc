// Board: the model behind one lock, served through FUSE at the board's paths.
#include "vboard/board.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend.h"
#include "fuse_server.h"
#include "host.h"
#include "layout.h"
#include "model.h"

namespace vboard {

namespace {

std::string gpe_line(int gpe) {
    char line[40];
    snprintf(line, sizeof line, "kel_acpi PNP0C01:00 000000%.2X 00000000",
             static_cast<unsigned>(gpe));
    return line;
}

std::string fan_script() {
    return std::string(
               "#!/bin/sh\n"
               "# Stand-in for the fan-control service: tells the virtual board.\n"
               "printf '%s' \"$1\" > ") +
           Board::kMountDir + layout::kScriptCtl + "\n";
}

}  // namespace

struct Board::Impl : Backend {
    explicit Impl(std::unique_ptr<Host> h) : host(std::move(h)) {
        model.set_gpe_sink([this](int gpe) { deliver(gpe); });
        timer = std::thread([this] { timer_loop(); });
    }
    ~Impl() override { shutdown(); }

    // Runs f on the model under the lock, then lets waiters look again.
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> lock(mu);
        struct Notify {
            std::condition_variable &cv;
            ~Notify() { cv.notify_all(); }
        } notify{cv};
        return f(model);
    }
    // Runs f on the model under the lock; a look changes nothing to wait for.
    template <class F>
    auto inspect(F f) const {
        std::lock_guard<std::mutex> lock(mu);
        return f(model);
    }
    // A change from the builder or a live control, and what follows from it.
    template <class F>
    void apply(F f) {
        locked([&](Model &m) {
            f(m);
            m.settle();
        });
    }

    int stat(const std::string &p, NodeInfo &out) override {
        return locked([&](Model &m) { return m.stat(p, out); });
    }
    int list(const std::string &d, std::vector<DirEntry> &out) override {
        return locked([&](Model &m) { return m.list(d, out); });
    }
    int open(const std::string &p, bool r, bool w) override {
        return locked([&](Model &m) { return m.open(p, r, w); });
    }
    int read(const std::string &p, std::string &out) override {
        return locked([&](Model &m) { return m.read(p, out); });
    }
    int write(const std::string &p, std::string_view bytes) override {
        return locked([&](Model &m) { return m.write(p, bytes); });
    }
    int smbus(int bus, uint8_t addr, SmbusXfer &x) override {
        return locked([&](Model &m) { return m.smbus(bus, addr, x); });
    }
    bool i2c_block(int bus) override {
        return locked([&](Model &m) { return m.i2c_block(bus); });
    }

    // Under the lock, so that event lines leave in the order they were raised.
    void deliver(int gpe) {
        if (!started) return;
        try {
            host->acpid_event(gpe_line(gpe));
        } catch (const std::exception &) {
            // acpid was stopped by the test: the event is lost, as it would be.
        }
    }

    // Completes module boots when their delay has passed.
    void timer_loop() {
        std::unique_lock<std::mutex> lock(mu);
        while (!stopping) {
            auto next = model.next_deadline();
            if (next)
                cv.wait_until(lock, *next);
            else
                cv.wait(lock);
            if (!stopping) model.settle();
        }
    }

    void start();
    void shutdown();

    std::unique_ptr<Host> host;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    Model model;
    FuseServer fuse{*this};
    bool started = false;
    bool stopping = false;
    bool acpid_ours = false;
    std::thread timer;
};

void Board::Impl::start() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (started) throw std::logic_error("vboard: board already started");
    }
    std::string mnt = kMountDir;
    host->make_dir(mnt);
    fuse.start(mnt);
    host->bind(mnt + layout::kDevices, layout::kDevices);
    host->bind(mnt + layout::kGpeDir, layout::kGpeDir);
    for (int port = 1; port <= layout::kPorts; ++port) {
        std::string dev = layout::i2c_dev(port + layout::kFirstPortBus - 1);
        host->bind(mnt + dev, dev);
    }
    host->write_file(layout::kFanScript, fan_script(), 0755);
    if (!host->acpid_running()) {
        host->start_acpid();
        acpid_ours = true;
    }
    std::lock_guard<std::mutex> lock(mu);
    started = true;
}

void Board::Impl::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        stopping = true;
    }
    cv.notify_all();
    timer.join();
    fuse.stop();
    if (acpid_ours) {
        try {
            host->stop_acpid();
        } catch (const std::exception &) {
        }
    }
}

Board::Board(Sandbox &sb) : impl_(std::make_unique<Impl>(sandbox_host(sb))) {}
Board::Board() : impl_(std::make_unique<Impl>(direct_host())) {}
Board::~Board() = default;

Board &Board::start() {
    impl_->start();
    return *this;
}

Board &Board::brd_type(int type) {
    impl_->apply([&](Model &m) { m.brd_type(type); });
    return *this;
}
Board &Board::source(const std::string &name, bool asserted) {
    impl_->apply([&](Model &m) { m.source(name, asserted); });
    return *this;
}
Board &Board::psu(int index, const Psu &p) {
    impl_->apply([&](Model &m) { m.psu(index, p); });
    return *this;
}
Board &Board::psu_power(int index, bool powered) {
    impl_->apply([&](Model &m) { m.psu_power(index, powered); });
    return *this;
}
Board &Board::psu_item(int index, int item, int value) {
    impl_->apply([&](Model &m) { m.psu_item(index, item, value); });
    return *this;
}
Board &Board::psu_remove(int index) {
    impl_->apply([&](Model &m) { m.psu_remove(index); });
    return *this;
}
Board &Board::psu_reading(int index, const std::string &name, long long value) {
    impl_->apply([&](Model &m) { m.psu_reading(index, name, value); });
    return *this;
}
Board &Board::psu_instance(int index) {
    impl_->apply([&](Model &m) { m.psu_instantiate(index); });
    return *this;
}
Board &Board::tray(int module, const Tray &t) {
    impl_->apply([&](Model &m) { m.tray(module, t); });
    return *this;
}
Board &Board::trays_all_good(int type) {
    impl_->apply([&](Model &m) {
        for (int i = 0; i < layout::kTrays; ++i) m.tray(i, Tray::good(type));
    });
    return *this;
}
Board &Board::tray_remove(int module) {
    impl_->apply([&](Model &m) { m.tray_remove(module); });
    return *this;
}
Board &Board::rotor(int fan, int rpm, int fault) {
    impl_->apply([&](Model &m) { m.rotor(fan, rpm, fault); });
    return *this;
}
Board &Board::qsfp(int port, const Qsfp &module) {
    impl_->apply([&](Model &m) { m.qsfp(port, module); });
    return *this;
}
Board &Board::qsfp_remove(int port) {
    impl_->apply([&](Model &m) { m.qsfp_remove(port); });
    return *this;
}
Board &Board::qsfp_interrupt(int port) {
    impl_->apply([&](Model &m) { m.qsfp_interrupt(port); });
    return *this;
}
Board &Board::qsfp_never_ready(int port, bool never) {
    impl_->apply([&](Model &m) { m.qsfp_never_ready(port, never); });
    return *this;
}

Board &Board::qsfp_stuck(int port, bool stuck) {
    impl_->apply([&](Model &m) { m.qsfp_stuck(port, stuck); });
    return *this;
}
Board &Board::qsfp_byte_set(int port, int page, int offset, uint8_t value) {
    impl_->apply([&](Model &m) { m.qsfp_byte_set(port, page, offset, value); });
    return *this;
}
Board &Board::gpe_event(int gpe) {
    impl_->apply([&](Model &m) { m.gpe_event(gpe); });
    return *this;
}

Board &Board::fault(const std::string &path, const Fault &f) {
    impl_->locked([&](Model &m) { m.fault(path, f); });
    // Outside the lock: the kernel may wait for a request that needs it.
    impl_->fuse.invalidate(path);
    return *this;
}

Board &Board::clear_fault(const std::string &path) {
    return fault(path, Fault{});
}

std::string Board::attr(const std::string &path) const {
    return impl_->inspect([&](const Model &m) { return m.attr(path); });
}

Board &Board::qsfp_monitor(int port, QsfpMonitor what, int lane, double value) {
    impl_->apply([&](Model &m) { m.qsfp_monitor(port, what, lane, value); });
    return *this;
}
Board &Board::qsfp_nack(int port, std::optional<uint8_t> reg) {
    impl_->apply([&](Model &m) { m.qsfp_nack(port, reg); });
    return *this;
}
Board &Board::qsfp_pull_during_read(int port, int after_bytes) {
    impl_->apply([&](Model &m) { m.qsfp_pull_during_read(port, after_bytes); });
    return *this;
}
Board &Board::qsfp_glitch(int port, int page, int offset, uint8_t mask, int reads) {
    impl_->apply([&](Model &m) { m.qsfp_glitch(port, page, offset, mask, reads); });
    return *this;
}
Board &Board::i2c_block(int port, bool has) {
    impl_->apply([&](Model &m) { m.i2c_block(port, has); });
    return *this;
}

uint8_t Board::qsfp_byte(int port, int page, int offset) const {
    return impl_->inspect([&](const Model &m) { return m.qsfp_byte(port, page, offset); });
}

std::vector<JournalEntry> Board::journal() const {
    return impl_->inspect([&](const Model &m) { return m.journal(); });
}

void Board::clear_journal() {
    impl_->locked([](Model &m) { m.clear_journal(); });
}

bool Board::wait_journal(const std::function<bool(const JournalEntry &)> &pred,
                         Millis timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] {
        for (const JournalEntry &e : impl_->model.journal())
            if (pred(e)) return true;
        return false;
    });
}

std::string Board::dump() const {
    return impl_->inspect([&](const Model &m) { return m.dump(); });
}

Sandbox &Board::sandbox() {
    Sandbox *sb = impl_->host->sandbox();
    if (!sb) throw std::logic_error("vboard: this board runs without a Sandbox");
    return *sb;
}

std::string Board::psu_hwmon(int index) const {
    return impl_->inspect([&](const Model &m) { return m.psu_hwmon(index); });
}

unsigned Board::gpe_count(int gpe) const {
    return impl_->inspect([&](const Model &m) { return m.gpe_count(gpe); });
}

}  // namespace vboard
