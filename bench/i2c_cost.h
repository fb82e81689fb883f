// What the transceiver daemon's module reads cost the I2C bus, from the
// virtual board's journal of transfers: transfers, data bytes and the time
// they hold a 100 kHz bus.
#pragma once

#include <map>
#include <vector>

namespace bench {

// One SMBus transfer as the board journalled it.
struct I2cTransfer {
    int bus;
    bool write;  // a byte write; else a read
    int reg;     // the first byte
    int len;     // an I2C block read: the bytes asked for; 0 for a byte transfer
};

// Bits on the wire, start, repeated start and stop one bit each, every byte
// with its acknowledge 9: a byte write S + addr + cmd + data + P = 29; an I2C
// block read of n bytes S + addr + cmd + Sr + addr + 9n + P = 30 + 9n; a
// byte read, the block read of one byte, 39.
int i2c_bits(const I2cTransfer &t);

struct I2cTally {
    int transfers = 0;
    int bytes = 0;  // data bytes read or written
    long bits = 0;
    double bus_ms() const { return static_cast<double>(bits) * 0.01; }  // 100 kHz: 10 us a bit
    void add(const I2cTransfer &t);
};

I2cTally tally(const std::vector<I2cTransfer> &ts);

// The diagnostics read starts at byte 3 (latched flags, then the monitors).
constexpr int kDiagFirstByte = 3;

// Per bus, the transfers from the first one journalled to the first
// diagnostics read (a read of byte 3, which never comes first in a set-up's
// inventory): the inventory and thresholds read once per set-up. A bus
// without a diagnostics read is left out.
std::map<int, I2cTally> inventory_by_bus(const std::vector<I2cTransfer> &ts);

}  // namespace bench
