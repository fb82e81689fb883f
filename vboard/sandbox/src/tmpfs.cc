// tmpfs shadows of host trees, and file operations confined to them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "internal.h"

namespace vboard::detail {
namespace {

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// An original entry and how it comes back into the shadow.
struct Entry {
    std::string name;
    struct stat st;
    int tree = -1;       // detached copy of the entry's mount tree, for directories and files
    std::string target;  // of a symbolic link
};

void close_trees(std::vector<Entry> &entries) {
    for (Entry &e : entries) {
        if (e.tree >= 0) close(e.tree);
        e.tree = -1;
    }
}

std::vector<Entry> collect(const std::string &path,
                           bool (*keep)(const std::string &name, mode_t type)) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) fail(errno, "opendir", path);
    std::vector<Entry> entries;
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry e{name, {}, -1, {}};
        std::string full = path + "/" + name;
        if (lstat(full.c_str(), &e.st) < 0) continue;  // gone meanwhile
        if (!keep(name, e.st.st_mode & S_IFMT)) continue;
        if (S_ISLNK(e.st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof(target));
            if (n < 0 || n == sizeof(target)) continue;
            e.target.assign(target, static_cast<size_t>(n));
        }
        if (S_ISDIR(e.st.st_mode) || S_ISREG(e.st.st_mode)) {
            e.tree = open_tree(AT_FDCWD, full.c_str(),
                               OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
            if (e.tree < 0) {
                int err = errno;
                closedir(dir);
                close_trees(entries);
                fail(err, "open_tree", full);
            }
        }
        entries.push_back(e);
    }
    closedir(dir);
    return entries;
}

// Brings one original entry back at dst inside the fresh tmpfs.
void restore(const Entry &e, const std::string &dst) {
    mode_t type = e.st.st_mode & S_IFMT;
    int rc = 0;
    if (type == S_IFDIR) {
        rc = mkdir(dst.c_str(), 0755);
    } else if (type == S_IFREG) {
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        rc = fd < 0 ? -1 : close(fd);
    } else if (type == S_IFLNK) {
        rc = symlink(e.target.c_str(), dst.c_str());
    } else {
        // Device nodes and FIFOs are made anew: the node is the device.
        rc = mknod(dst.c_str(), e.st.st_mode, e.st.st_rdev);
    }
    if (rc < 0) fail(errno, "recreate", dst);
    if (e.tree >= 0) {
        // The host entry itself, untouched: not even its owner is set again.
        if (move_mount(e.tree, "", AT_FDCWD, dst.c_str(), MOVE_MOUNT_F_EMPTY_PATH) < 0)
            fail(errno, "move_mount", dst);
        return;
    }
    if (type != S_IFLNK) chmod(dst.c_str(), e.st.st_mode & 07777);
    lchown(dst.c_str(), e.st.st_uid, e.st.st_gid);
}

bool keep_all(const std::string &, mode_t) {
    return true;
}

bool mount_root(const std::string &path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) < 0) return false;
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

void fail(int err, const std::string &what, const std::string &path) {
    throw std::system_error(err, std::generic_category(), "vboard: " + what + " " + path);
}

void Tmpfs::mount_at(const std::string &path, mode_t mode) {
    char opts[32];
    snprintf(opts, sizeof(opts), "mode=%o", static_cast<unsigned>(mode & 07777));
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID, opts) < 0)
        fail(errno, "mount tmpfs on", path);
    mounts_.push_back(path);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) devs_.insert(st.st_dev);
}

void Tmpfs::shadow(const std::string &path, bool (*keep)(const std::string &, mode_t)) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        std::string parent = parent_of(path);
        if (!ours(parent)) shadow(parent, keep_all);
        make_dirs(path);
        return;
    }
    if (ours(path)) return;
    std::vector<Entry> entries = collect(path, keep);
    try {
        mount_at(path, st.st_mode);
        for (const Entry &e : entries) restore(e, path + "/" + e.name);
    } catch (...) {
        close_trees(entries);
        throw;
    }
    close_trees(entries);
}

void Tmpfs::umount_all() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounts_.clear();
    devs_.clear();
}

bool Tmpfs::ours(const std::string &path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && devs_.count(st.st_dev) > 0;
}

void Tmpfs::make_dirs(const std::string &path) {
    if (path.empty() || path[0] != '/') fail(EINVAL, "not an absolute path:", path);
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "make directory", prefix);
            continue;
        }
        if (!ours(parent_of(prefix))) fail(EPERM, "outside the sandbox's tmpfs:", prefix);
        if (mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) fail(errno, "mkdir", prefix);
    }
}

void Tmpfs::write_file(const std::string &path, const std::string &content, mode_t mode) {
    make_dirs(parent_of(path));
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // Never write through to a device or a host file bound into the tree.
        if (!S_ISREG(st.st_mode)) fail(EPERM, "not a plain file:", path);
        if (devs_.count(st.st_dev) == 0) fail(EPERM, "outside the sandbox's tmpfs:", path);
    } else if (!ours(parent_of(path))) {
        fail(EPERM, "outside the sandbox's tmpfs:", path);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail(errno, "open", path);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            fail(err, "write", path);
        }
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    close(fd);
}

void Tmpfs::remove(const std::string &path) {
    if (!ours(parent_of(path))) fail(EPERM, "outside the sandbox's tmpfs:", path);
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) fail(errno, "remove", path);
    remove_at(path);
}

void Tmpfs::remove_at(const std::string &path) {
    // A mount (a bound host entry, a board) goes as a whole; its files stay.
    for (int i = 0; i < 64 && mount_root(path); ++i) umount2(path.c_str(), MNT_DETACH);
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) fail(errno, "lstat", path);
    if (devs_.count(st.st_dev) == 0) fail(EBUSY, "cannot detach", path);
    if (S_ISDIR(st.st_mode)) {
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr) fail(errno, "opendir", path);
        std::vector<std::string> names;
        while (struct dirent *d = readdir(dir)) {
            std::string name = d->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        for (const std::string &name : names) remove_at(path + "/" + name);
        if (rmdir(path.c_str()) < 0) fail(errno, "rmdir", path);
    } else if (unlink(path.c_str()) < 0) {
        fail(errno, "unlink", path);
    }
}

void Tmpfs::placeholder(const std::string &path, bool dir) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return;
    if (dir) {
        make_dirs(path);
        return;
    }
    make_dirs(parent_of(path));
    if (!ours(parent_of(path))) fail(EPERM, "outside the sandbox's tmpfs:", path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, "create", path);
    close(fd);
}

}  // namespace vboard::detail
