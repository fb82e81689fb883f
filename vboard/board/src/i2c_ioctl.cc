// The i2c-dev ioctls of /dev/i2c-N, served from a regular FUSE file.
//
// FUSE's restricted (non-CUSE) mode hands over an ioctl whose number encodes
// no size with its raw argument and no data. I2C_SLAVE(_FORCE) carries the
// address itself; I2C_SMBUS and I2C_FUNCS carry a pointer into the caller. The
// caller is blocked in ioctl(2) meanwhile, so its memory is read and written
// with process_vm_readv/process_vm_writev on the thread id FUSE reports.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fuse_impl.h"

namespace vboard {

namespace {

constexpr unsigned long kFuncs =
    I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA;
// An adapter that also does I2C block reads, as most do; one told it has none lacks them.
constexpr unsigned long kBlockFuncs = kFuncs | I2C_FUNC_SMBUS_READ_I2C_BLOCK;

bool peer_read(pid_t tid, const void *remote, void *local, size_t len) {
    iovec l{local, len};
    iovec r{const_cast<void *>(remote), len};
    return process_vm_readv(tid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(len);
}

bool peer_write(pid_t tid, void *remote, const void *local, size_t len) {
    iovec l{const_cast<void *>(local), len};
    iovec r{remote, len};
    return process_vm_writev(tid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(len);
}

int bus_of(const std::string &path) {
    size_t dash = path.rfind('-');
    return dash == std::string::npos ? -1 : atoi(path.c_str() + dash + 1);
}

// One I2C_SMBUS request; 0 or an errno.
int smbus(fuse_req_t req, Handle &h, void *arg) {
    pid_t tid = fuse_req_ctx(req)->pid;
    i2c_smbus_ioctl_data rq;
    if (!peer_read(tid, arg, &rq, sizeof rq)) return EFAULT;
    if (rq.read_write != I2C_SMBUS_READ && rq.read_write != I2C_SMBUS_WRITE) return EINVAL;
    if (rq.size > I2C_SMBUS_I2C_BLOCK_DATA) return EINVAL;
    // libi2c asks for 32 bytes as the "broken" kind, which i2c-dev serves as
    // an I2C block of 32 whatever block[0] says.
    bool broken = rq.size == I2C_SMBUS_I2C_BLOCK_BROKEN;
    if (broken) rq.size = I2C_SMBUS_I2C_BLOCK_DATA;
    SmbusXfer x;
    x.read = rq.read_write == I2C_SMBUS_READ;
    x.command = rq.command;
    x.size = static_cast<int>(rq.size);
    bool carries_data = rq.size != I2C_SMBUS_QUICK && (x.read || rq.size != I2C_SMBUS_BYTE);
    if (carries_data && !rq.data) return EINVAL;
    if (!x.read && rq.size == I2C_SMBUS_BYTE_DATA && !peer_read(tid, rq.data, &x.data, 1))
        return EFAULT;
    // An I2C block read asks for block[0] bytes and gets them from block[1] on.
    bool block = rq.size == I2C_SMBUS_I2C_BLOCK_DATA;
    if (block) {
        uint8_t len = 0;
        if (!broken && !peer_read(tid, rq.data, &len, 1)) return EFAULT;
        if (broken) len = I2C_SMBUS_BLOCK_MAX;
        if (len < 1 || len > I2C_SMBUS_BLOCK_MAX) return EINVAL;
        x.len = len;
    }
    auto &s = FuseServer::Impl::of(req);
    if (int r = s.backend.smbus(bus_of(h.path), static_cast<uint8_t>(h.addr), x)) return -r;
    if (block && x.read) {
        uint8_t out[I2C_SMBUS_BLOCK_MAX + 1];
        out[0] = static_cast<uint8_t>(x.len);
        std::copy(x.block.begin(), x.block.begin() + x.len, out + 1);
        return peer_write(tid, rq.data, out, static_cast<size_t>(x.len) + 1) ? 0 : EFAULT;
    }
    if (x.read && carries_data && !peer_write(tid, rq.data, &x.data, 1)) return EFAULT;
    return 0;
}

}  // namespace

void i2c_ioctl(fuse_req_t req, Handle &h, unsigned cmd, void *arg, unsigned flags) {
    // A 32-bit caller's struct has another layout.
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    int err = 0;
    switch (cmd) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            auto addr = reinterpret_cast<uintptr_t>(arg);
            if (addr > 0x7f) {
                err = EINVAL;
                break;
            }
            std::lock_guard<std::mutex> lock(h.mu);
            h.addr = static_cast<int>(addr);
            break;
        }
        case I2C_FUNCS: {
            auto &s = FuseServer::Impl::of(req);
            const unsigned long &funcs = s.backend.i2c_block(bus_of(h.path)) ? kBlockFuncs : kFuncs;
            if (!peer_write(fuse_req_ctx(req)->pid, arg, &funcs, sizeof funcs)) err = EFAULT;
            break;
        }
        case I2C_SMBUS: {
            std::lock_guard<std::mutex> lock(h.mu);
            err = smbus(req, h, arg);
            break;
        }
        case I2C_RDWR:  // plain I2C messages: an SMBus-only adapter has none
            err = EOPNOTSUPP;
            break;
        case I2C_RETRIES:
        case I2C_TIMEOUT:
        case I2C_PEC:
            break;
        default:
            err = ENOTTY;
    }
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_ioctl(req, 0, nullptr, 0);
}

}  // namespace vboard
