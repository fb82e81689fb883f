// What the FUSE layer serves: the board's tree, behind the board's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace vboard {

class Backend {
  public:
    virtual ~Backend() = default;
    virtual int stat(const std::string &path, NodeInfo &out) = 0;
    virtual int list(const std::string &dir, std::vector<DirEntry> &out) = 0;
    virtual int open(const std::string &path, bool for_read, bool for_write) = 0;
    virtual int read(const std::string &path, std::string &out) = 0;
    virtual int write(const std::string &path, std::string_view bytes) = 0;
    virtual int smbus(int bus, uint8_t addr, SmbusXfer &x) = 0;
    // Whether the bus's adapter does I2C block reads.
    virtual bool i2c_block(int) { return true; }
};

}  // namespace vboard
