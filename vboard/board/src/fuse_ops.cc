// The FUSE requests: lookup, attributes, directories and sysfs-like files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fuse_impl.h"

namespace vboard {

namespace {

// Small but non-zero: entries that vanish are invalidated explicitly.
constexpr double kTimeout = 1.0;

std::string child_path(const std::string &dir, const char *name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

void fill_attr(struct stat &st, fuse_ino_t ino, const NodeInfo &info) {
    memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_nlink = 1;
    switch (info.kind) {
        case NodeKind::kDir:
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
            break;
        case NodeKind::kI2cDev:
            st.st_mode = S_IFREG | 0600;
            break;
        default:
            st.st_mode =
                S_IFREG | ((info.access & kRead) ? 0444 : 0) | ((info.access & kWrite) ? 0200 : 0);
            st.st_size = 4096;
            break;
    }
}

Handle &handle(fuse_file_info *fi) {
    return *reinterpret_cast<Handle *>(fi->fh);
}

void reply_stat(fuse_req_t req, fuse_ino_t ino) {
    auto &s = FuseServer::Impl::of(req);
    NodeInfo info;
    if (int r = s.backend.stat(s.path_of(ino), info)) {
        fuse_reply_err(req, -r);
        return;
    }
    struct stat st;
    fill_attr(st, ino, info);
    fuse_reply_attr(req, &st, kTimeout);
}

void op_init(void *, fuse_conn_info *conn) {
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    auto &s = FuseServer::Impl::of(req);
    std::string path = child_path(s.path_of(parent), name);
    NodeInfo info;
    if (int r = s.backend.stat(path, info)) {
        fuse_reply_err(req, -r);
        return;
    }
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = s.ino_of(path);
    fill_attr(e.attr, e.ino, info);
    e.attr_timeout = kTimeout;
    e.entry_timeout = kTimeout;
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    reply_stat(req, ino);
}

// Truncation (a shell's O_TRUNC) means nothing to an attribute.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *) {
    reply_stat(req, ino);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    auto &s = FuseServer::Impl::of(req);
    auto h = std::make_unique<Handle>();
    h->path = s.path_of(ino);
    h->kind = NodeKind::kDir;
    std::vector<DirEntry> listed;
    if (int r = s.backend.list(h->path, listed)) {
        fuse_reply_err(req, -r);
        return;
    }
    h->entries = {{".", NodeKind::kDir}, {"..", NodeKind::kDir}};
    h->entries.insert(h->entries.end(), listed.begin(), listed.end());
    fi->fh = s.adopt(std::move(h));
    fuse_reply_open(req, fi);
}

// Entries carry an inode number: readdir(3) skips those with none.
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    auto &s = FuseServer::Impl::of(req);
    Handle &h = handle(fi);
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < h.entries.size(); ++i) {
        struct stat st;
        memset(&st, 0, sizeof st);
        const std::string &name = h.entries[i].name;
        st.st_mode = h.entries[i].kind == NodeKind::kDir ? S_IFDIR : S_IFREG;
        st.st_ino = name == "." || name == ".." ? ino : s.ino_of(child_path(h.path, name.c_str()));
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, h.entries[i].name.c_str(),
                                     &st, static_cast<off_t>(i + 1));
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    FuseServer::Impl::of(req).drop(&handle(fi));
    fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    auto &s = FuseServer::Impl::of(req);
    auto h = std::make_unique<Handle>();
    h->path = s.path_of(ino);
    NodeInfo info;
    int acc = fi->flags & O_ACCMODE;
    int r = s.backend.stat(h->path, info);
    if (r == 0) r = s.backend.open(h->path, acc != O_WRONLY, acc != O_RDONLY);
    if (r) {
        fuse_reply_err(req, -r);
        return;
    }
    h->kind = info.kind;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = s.adopt(std::move(h));
    fuse_reply_open(req, fi);
}

// A read at offset 0 asks the attribute again; later offsets continue the
// same text so that a read in pieces is consistent. The reply goes out after
// the handle is let go: once answered, the caller may close and free it.
void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
    auto &s = FuseServer::Impl::of(req);
    Handle &h = handle(fi);
    if (h.kind == NodeKind::kI2cDev) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    std::string chunk;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(h.mu);
        if (off == 0 || !h.have_snapshot) {
            std::string text;
            err = -s.backend.read(h.path, text);
            if (!err) {
                h.snapshot = std::move(text);
                h.have_snapshot = true;
            }
        }
        if (!err) {
            size_t start = std::min(static_cast<size_t>(off), h.snapshot.size());
            chunk = h.snapshot.substr(start, size);
        }
    }
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, chunk.data(), chunk.size());
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi) {
    auto &s = FuseServer::Impl::of(req);
    Handle &h = handle(fi);
    if (h.kind == NodeKind::kI2cDev) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    if (int r = s.backend.write(h.path, std::string_view(buf, size))) {
        fuse_reply_err(req, -r);
        return;
    }
    fuse_reply_write(req, size);
}

void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned cmd, void *arg, fuse_file_info *fi,
              unsigned flags, const void *, size_t, size_t) {
    Handle &h = handle(fi);
    if (h.kind != NodeKind::kI2cDev) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    i2c_ioctl(req, h, cmd, arg, flags);
}

}  // namespace

void fill_ops(fuse_lowlevel_ops &ops) {
    memset(&ops, 0, sizeof ops);
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_release;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    // No flush: the kernel then stops sending one at every close(2).
    ops.release = op_release;
    ops.ioctl = op_ioctl;
}

}  // namespace vboard
