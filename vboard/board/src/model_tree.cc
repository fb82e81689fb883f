// The file-tree side of the model: nodes by board path, faults, reads and
// stores with sysfs semantics, the journal of writes.
#include <cerrno>

#include "layout.h"
#include "model.h"
#include "text.h"

namespace vboard {

void Model::add(const std::string &path, int access, Show show, Store store, NodeKind kind) {
    nodes_[path] = Node{kind, access, std::move(show), std::move(store)};
}

void Model::add_text(const std::string &path, std::function<std::string()> text) {
    add(
        path, kRead,
        [text = std::move(text)](std::string &out) {
            out = text();
            return 0;
        },
        nullptr);
}

void Model::add_int(const std::string &path, int access, int base, int *slot, int lo, int hi) {
    Show show = [slot, base](std::string &out) {
        out = base == 16 ? text::hex(*slot) : text::dec(*slot);
        return 0;
    };
    Store store;
    if (access & kWrite) {
        store = [slot, base, lo, hi](std::string_view bytes) {
            int v = 0;
            if (int r = text::parse_int(bytes, base, v)) return r;
            if (v < lo || v > hi) return -EINVAL;
            *slot = v;
            return 0;
        };
    }
    add(path, access, std::move(show), std::move(store));
}

const Model::Node *Model::node(const std::string &path) const {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
}

const Fault *Model::fault_at(const std::string &path) const {
    auto it = faults_.find(path);
    return it == faults_.end() ? nullptr : &it->second;
}

bool Model::missing(const std::string &path) const {
    if (missing_faults_ == 0) return false;
    for (size_t len = path.size(); len > 0; len = path.rfind('/', len - 1)) {
        auto it = faults_.find(std::string_view(path).substr(0, len));
        if (it != faults_.end() && it->second.kind == Fault::Kind::kMissing) return true;
    }
    return false;
}

bool Model::is_dir(const std::string &path) const {
    if (path == "/") return true;
    std::string prefix = path + "/";
    auto it = nodes_.lower_bound(prefix);
    return it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

int Model::stat(const std::string &path, NodeInfo &out) const {
    if (missing(path)) return -ENOENT;
    if (const Node *n = node(path)) {
        out = NodeInfo{n->kind, n->access};
        return 0;
    }
    if (!is_dir(path)) return -ENOENT;
    out = NodeInfo{NodeKind::kDir, kReadWrite};
    return 0;
}

int Model::list(const std::string &dir, std::vector<DirEntry> &out) const {
    NodeInfo info;
    if (int r = stat(dir, info)) return r;
    if (info.kind != NodeKind::kDir) return -ENOTDIR;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    out.clear();
    for (auto it = nodes_.lower_bound(prefix);
         it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        std::string rest = it->first.substr(prefix.size());
        size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        if (!out.empty() && out.back().name == name) continue;
        if (missing(prefix + name)) continue;
        out.push_back({name, slash == std::string::npos ? it->second.kind : NodeKind::kDir});
    }
    return 0;
}

int Model::open(const std::string &path, bool for_read, bool for_write) const {
    NodeInfo info;
    if (int r = stat(path, info)) return r;
    if (info.kind == NodeKind::kDir) return for_write ? -EISDIR : 0;
    // kernfs refuses an open whose direction the attribute does not serve.
    if (for_read && !(info.access & kRead)) return -EACCES;
    if (for_write && !(info.access & kWrite)) return -EACCES;
    return 0;
}

int Model::read(const std::string &path, std::string &out) const {
    if (missing(path)) return -ENOENT;
    const Node *n = node(path);
    if (!n) return -ENOENT;
    if (const Fault *f = fault_at(path)) {
        if (f->kind == Fault::Kind::kReadError) return -f->err;
        if (f->kind == Fault::Kind::kRawText) {
            out = f->text;
            return 0;
        }
    }
    if (!(n->access & kRead) || !n->show) return -EACCES;
    return n->show(out);
}

int Model::write(const std::string &path, std::string_view bytes) {
    if (missing(path)) return -ENOENT;
    const Node *n = node(path);
    if (!n) return -ENOENT;
    if (!(n->access & kWrite) || !n->store) return -EACCES;
    const Fault *f = fault_at(path);
    int r = f && f->kind == Fault::Kind::kWriteError ? -f->err : n->store(bytes);
    if (n->kind == NodeKind::kAttr) {
        JournalEntry e;
        e.kind = JournalEntry::Kind::kWrite;
        e.path = path;
        e.bytes = std::string(bytes);
        e.result = r;
        journal_.push_back(std::move(e));
    }
    settle();
    return r;
}

void Model::note_script(const std::string &arg) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::kScript;
    e.path = layout::kFanScript;
    e.bytes = arg;
    journal_.push_back(std::move(e));
}

void Model::fault(const std::string &path, const Fault &f) {
    auto it = faults_.find(path);
    if (it != faults_.end() && it->second.kind == Fault::Kind::kMissing) --missing_faults_;
    if (f.kind == Fault::Kind::kNone) {
        if (it != faults_.end()) faults_.erase(it);
        return;
    }
    faults_[path] = f;
    if (f.kind == Fault::Kind::kMissing) ++missing_faults_;
}

std::string Model::attr(const std::string &path) const {
    std::string out;
    return read(path, out) == 0 ? out : std::string();
}

}  // namespace vboard
