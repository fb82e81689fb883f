#include "kel_xcvr_access.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <iterator>

extern "C" {
#include <i2c/smbus.h>
}
#include <linux/i2c-dev.h>

#include "kel_board_paths.h"
#include "kel_fd.h"
#include "kel_sys_serv_log.h"

const kel_xcvr_data_item kel_xcvr_data_list[] = {
    // XCVR_DATA_NOT_READY: the status byte's bit 0
    {.page = 0, .reg = 2, .shift = 0, .bits = 1},
    // XCVR_PAGE_SELECT
    {.page = 0, .reg = 127, .shift = 0, .bits = 8},
    // XCVR_INIT_COMPLETE: latched flags, clear on read
    {.page = 0, .reg = 6, .shift = 0, .bits = 1},
    // XCVR_EXT_IDENTIFIER: upper page 00h
    {.page = 0, .reg = 129, .shift = 0, .bits = 8},
    // XCVR_POWER_CTRL: override, set, high class enable
    {.page = 0, .reg = 93, .shift = 0, .bits = 3},
};
const int kel_xcvr_data_list_num = sizeof(kel_xcvr_data_list) / sizeof(kel_xcvr_data_list[0]);

namespace {

constexpr uint8_t kMaskAll = 0xff;
constexpr uint16_t kLowerMasks[] = {100, 101, 102, 103, 104};
constexpr uint8_t kChannelMaskPage = 3;
constexpr uint16_t kChannelMasks[] = {242, 243, 244, 245, 246, 247};

uint16_t page_select_reg() {
    return kel_xcvr_data_list[XCVR_PAGE_SELECT].reg;
}

// Opens the adapter and sets the target address; fd owns the descriptor.
int target_open(uint8_t bus, uint8_t addr, kel_fd *fd) {
    int raw = -1;
    int ret = kel_xcvr_i2c_open(bus, &raw);
    if (ret < 0) return ret;
    fd->reset(raw);
    if (ioctl(fd->get(), I2C_SLAVE_FORCE, static_cast<long>(addr)) < 0) return -errno;
    return 0;
}

// libi2c sets errno and returns its negation; keep whichever is at hand.
int smbus_error(int result) {
    return errno != 0 ? errno : -result;
}

int write_all(uint8_t bus, uint8_t addr, const uint16_t *regs, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; i++) {
        int ret = kel_xcvr_i2c_write(bus, addr, regs[i], value);
        if (ret < 0) return ret;
    }
    return 0;
}

int power_ctrl_write(uint8_t bus, uint8_t addr, uint8_t value) {
    return kel_xcvr_i2c_write(bus, addr, kel_xcvr_data_list[XCVR_POWER_CTRL].reg, value);
}

}  // namespace

int kel_xcvr_i2c_open(uint8_t bus, int *fd) {
    char path[32];
    snprintf(path, sizeof(path), KEL_I2C_DEV_FMT, static_cast<unsigned>(bus));
    *fd = open(path, O_RDWR | O_CLOEXEC);
    if (*fd < 0)
        return kel_log_errno(KEL_LOG_DEBUG, errno, "[%s] could not open I2C adapter %s: %s\n",
                             "kel_xcvr_i2c_open", path);
    return 0;
}

int kel_xcvr_i2c_read(uint8_t bus, uint8_t addr, uint16_t reg, uint8_t *byte) {
    kel_fd fd;
    int ret = target_open(bus, addr, &fd);
    if (ret < 0) return ret;
    errno = 0;
    int got = i2c_smbus_read_byte_data(fd.get(), static_cast<uint8_t>(reg & 0xff));
    if (got < 0)
        return kel_log_errno(KEL_LOG_DEBUG, smbus_error(got), "[%s] could not read register 0x%X: %s\n",
                             "kel_xcvr_i2c_read", reg);
    *byte = static_cast<uint8_t>(got);
    return 0;
}

int kel_xcvr_i2c_write(uint8_t bus, uint8_t addr, uint16_t reg, uint8_t value) {
    kel_fd fd;
    int ret = target_open(bus, addr, &fd);
    if (ret < 0) return ret;
    errno = 0;
    int got = i2c_smbus_write_byte_data(fd.get(), static_cast<uint8_t>(reg & 0xff), value);
    if (got < 0)
        return kel_log_errno(KEL_LOG_DEBUG, smbus_error(got),
                             "[%s] could not write register 0x%X: %s\n", "kel_xcvr_i2c_write", reg);
    return 0;
}

int kel_xcvr_read(uint8_t bus, uint8_t addr, int32_t index, uint8_t *value) {
    if (index < 0 || index >= kel_xcvr_data_list_num) return -EINVAL;
    const kel_xcvr_data_item &item = kel_xcvr_data_list[index];
    int ret;
    if (item.reg >= 128) {
        ret = kel_xcvr_i2c_write(bus, addr, page_select_reg(), static_cast<uint8_t>(item.page));
        if (ret < 0) return ret;
    }
    uint8_t byte;
    if ((ret = kel_xcvr_i2c_read(bus, addr, item.reg, &byte)) < 0) return ret;
    *value = static_cast<uint8_t>((byte >> item.shift) & ((1u << item.bits) - 1));
    return 0;
}

namespace {

// Per bus: 0 not asked yet, 1 block reads, 2 byte reads only. Main thread only.
uint8_t bus_mode[256];
constexpr uint8_t kModeUnknown = 0, kModeBlock = 1, kModeBytes = 2;

uint8_t adapter_mode(uint8_t bus, int fd) {
    if (bus_mode[bus] != kModeUnknown) return bus_mode[bus];
    unsigned long funcs = 0;
    bool block = ioctl(fd, I2C_FUNCS, &funcs) == 0 && (funcs & I2C_FUNC_SMBUS_READ_I2C_BLOCK) != 0;
    bus_mode[bus] = block ? kModeBlock : kModeBytes;
    return bus_mode[bus];
}

int chunk_read(int fd, bool block, uint8_t reg, uint8_t *buf, size_t n) {
    errno = 0;
    if (block) {
        int got = i2c_smbus_read_i2c_block_data(fd, reg, static_cast<uint8_t>(n), buf);
        if (got < 0) return -smbus_error(got);
        return static_cast<size_t>(got) == n ? 0 : -EIO;
    }
    for (size_t i = 0; i < n; i++) {
        int got = i2c_smbus_read_byte_data(fd, static_cast<uint8_t>(reg + i));
        if (got < 0) return -smbus_error(got);
        buf[i] = static_cast<uint8_t>(got);
    }
    return 0;
}

}  // namespace

int kel_xcvr_i2c_read_region(uint8_t bus, uint8_t addr, uint8_t reg, uint8_t *buf, size_t len,
                             uint8_t *failed_at) {
    *failed_at = reg;
    kel_fd fd;
    int ret = target_open(bus, addr, &fd);
    if (ret < 0) return ret;
    bool block = adapter_mode(bus, fd.get()) == kModeBlock;
    for (size_t done = 0; done < len; done += XCVR_BLOCK_MAX) {
        size_t n = len - done < XCVR_BLOCK_MAX ? len - done : XCVR_BLOCK_MAX;
        *failed_at = static_cast<uint8_t>(reg + done);
        if ((ret = chunk_read(fd.get(), block, *failed_at, buf + done, n)) < 0) return ret;
    }
    return 0;
}

bool kel_xcvr_i2c_block_capable(uint8_t bus) {
    return bus_mode[bus] == kModeBlock;
}

int kel_xcvr_intr_mask(uint8_t bus, uint8_t addr) {
    int ret = kel_xcvr_i2c_write(bus, addr, page_select_reg(), 0);
    if (ret == 0) ret = write_all(bus, addr, kLowerMasks, std::size(kLowerMasks), kMaskAll);
    if (ret == 0) ret = kel_xcvr_i2c_write(bus, addr, page_select_reg(), kChannelMaskPage);
    if (ret == 0) ret = write_all(bus, addr, kChannelMasks, std::size(kChannelMasks), kMaskAll);
    return ret;
}

void kel_xcvr_check_power_class(uint8_t ext_id, uint8_t *power_class) {
    // Bits 1-0 name classes 5 to 7 and win over bits 7-6 (classes 1 to 4).
    uint8_t high = ext_id & 0x03;
    *power_class =
        high != 0 ? static_cast<uint8_t>(4 + high) : static_cast<uint8_t>(1 + (ext_id >> 6));
}

int kel_xcvr_max_power_class(uint8_t bus, uint8_t addr, uint8_t flag) {
    return power_ctrl_write(bus, addr, flag != 0 ? XCVR_POWER_MAX : XCVR_POWER_MAX_HIGH);
}

int kel_xcvr_min_power_class(uint8_t bus, uint8_t addr) {
    return power_ctrl_write(bus, addr, XCVR_POWER_MIN);
}
