/*
 * Turns two snapshots of the counter's page into calls per caller, then into one line of text.
 * alloc_delta subtracts the earlier counts from the later ones and, if there were calls, reads the
 * process's memory map once and resolves the return address of each site that gained calls.
 * Addresses in the given binary are named by addr2line, those in a library through the bench's own
 * loaded copy of it. describe then merges the sites that print alike and shows the busiest.
 */
#include "alloc.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

namespace {

struct Mapping {
    uint64_t start, end, offset;
    std::string path;
};

std::vector<Mapping> maps_of(pid_t pid) {
    std::vector<Mapping> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        Mapping m;
        char perms[8], dev[16];
        unsigned long long start, end, offset, inode;
        int pos = 0;
        // The return value of sscanf does not count %n, so six means that every field up to the
        // inode was read. pos is then where the path starts; an anonymous mapping has none and
        // gets an empty path.
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset,
                   dev, &inode, &pos) < 6)
            continue;
        m.start = start;
        m.end = end;
        m.offset = offset;
        m.path = line.substr(static_cast<size_t>(pos));
        out.push_back(m);
    }
    return out;
}

std::string base_name(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The name of the function at a file address, from this process's copy of the
// library (the bench links the C library and libstdc++ as the daemons do).
std::string library_symbol(const std::string &path, uint64_t vaddr) {
    // RTLD_NOLOAD gives a handle only for a library this process already has, so nothing new is
    // loaded; for others the symbol stays empty.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return "";
    struct link_map *lm = nullptr;
    std::string name;
    Dl_info info;
    // l_addr is where the library sits in this process, not in the daemon, so the sum is an
    // address that dladdr can look up here. It finds dynamic symbols only; without a match the
    // name stays empty.
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr &&
        dladdr(reinterpret_cast<void *>(lm->l_addr + vaddr), &info) != 0 && info.dli_sname)
        name = info.dli_sname;
    dlclose(h);
    return name;
}

std::string own_symbol(const std::string &bin, uint64_t vaddr) {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "addr2line -f -C -e '%s' 0x%llx 2>/dev/null", bin.c_str(),
             static_cast<unsigned long long>(vaddr));
    FILE *p = popen(cmd, "r");
    if (p == nullptr) return "";
    char line[256] = "";
    // With -f the function name comes on the first line and the source position on the second, so
    // one fgets is enough.
    if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    pclose(p);
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s == "??" ? "" : s;
}

// The return address lies just past the call; one byte back is inside it.
AllocSite resolve(uint64_t addr, const std::vector<Mapping> &maps, const std::string &bin) {
    AllocSite s{"?", "", 0, 0};
    for (const Mapping &m : maps) {
        if (addr < m.start || addr >= m.end) continue;
        // With start 0x7000, offset 0x1000 and addr 0x7234 this gives 0x1233.
        uint64_t vaddr = addr - m.start + m.offset - 1;
        if (m.path == bin) {
            s.where = "own";
            s.symbol = own_symbol(bin, vaddr);
        } else {
            // The match must be at the start and include ".so": libc.so.6 becomes "libc", while
            // libcrypto.so.3 keeps its file name.
            s.where = base_name(m.path).find("libc.so") == 0 ? "libc" : base_name(m.path);
            s.symbol = library_symbol(m.path, vaddr);
        }
        break;
    }
    return s;
}

}  // namespace

AllocDelta alloc_delta(const kel_alloc_page &before, const kel_alloc_page &after, pid_t pid,
                       const std::string &bin) {
    AllocDelta d;
    for (int k = 0; k < KEL_ALLOC_KINDS; k++) d.calls += after.calls[k] - before.calls[k];
    d.unsited = after.unsited - before.unsited;
    if (d.calls == 0) return d;
    std::vector<Mapping> maps = maps_of(pid);
    for (const kel_alloc_site &a : after.sites) {
        if (a.addr == 0) continue;
        uint64_t old = 0;
        // Sites are matched by address. One seen 40 times before and 52 times after counts 12; one
        // absent from the earlier snapshot keeps old at 0 and counts in full.
        for (const kel_alloc_site &b : before.sites)
            if (b.addr == a.addr) old = b.calls;
        if (a.calls == old) continue;
        AllocSite s = resolve(a.addr, maps, bin);
        s.kind = static_cast<int>(a.kind);
        s.calls = a.calls - old;
        if (s.where == "own") d.own += s.calls;
        d.sites.push_back(s);
    }
    std::sort(d.sites.begin(), d.sites.end(),
              [](const AllocSite &x, const AllocSite &y) { return x.calls > y.calls; });
    return d;
}

std::string describe(const AllocDelta &d) {
    static const char *const kKinds[] = {"malloc", "calloc", "realloc", "free"};
    std::ostringstream out;
    out << d.calls;
    if (d.calls == 0) return out.str();
    // By caller and kind: one function often calls from several places.
    std::vector<std::pair<std::string, uint64_t>> by;
    // Two malloc sites in the same function, with 5 and 3 calls, become one entry of 8.
    for (const AllocSite &s : d.sites) {
        std::string name = s.where + (s.symbol.empty() ? "" : " " + s.symbol) + " " +
                           kKinds[s.kind % KEL_ALLOC_KINDS];
        auto it =
            std::find_if(by.begin(), by.end(), [&](const auto &p) { return p.first == name; });
        if (it == by.end())
            by.push_back({name, s.calls});
        else
            it->second += s.calls;
    }
    // The stable sort keeps entries with equal counts in the order of their busiest sites.
    std::stable_sort(by.begin(), by.end(),
                     [](const auto &x, const auto &y) { return x.second > y.second; });
    out << " (own " << d.own << ", libraries " << d.calls - d.own << "):";
    for (size_t i = 0; i < by.size() && i < 5; i++)
        out << (i ? ", " : " ") << by[i].first << " " << by[i].second;
    if (by.size() > 5) out << ", ...";
    if (d.unsited != 0) out << "; " << d.unsited << " beyond the site table";
    return out.str();
}

}  // namespace bench
