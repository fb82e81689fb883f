// Whether the daemons run, read from what they leave and what the kernel shows
// of them, never from the instance lock itself: taking it, even shared and for
// an instant, would turn away a daemon starting at that moment.
//
// A daemon runs when its pid file names a live process of the daemon's name
// that holds the instance lock. The daemon takes the lock (an flock) before it
// forks into the background, so /proc/locks names the starter as its holder;
// once in the background it also takes a write record lock on the lock file,
// which /proc/locks shows with the daemon's own pid. That one is the proof.
// The start is the process's own, from /proc/PID/stat (field 22, clock ticks
// after boot) and the boot time of /proc/stat: the pid file's mtime is when
// start-up ended, and anything may touch it.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kel_status/panel.h"
#include "read_util.h"

namespace kel_status {

namespace {

struct Def {
    const char *name, *pid_file, *lock_file;
    std::vector<const char *> files;
};

const Def kDaemons[] = {
    {"kel_irq_sysd", "/run/kel_irq_sysd.pid", "/run/kel_irq_sysd.lock", {kEventsFile}},
    {"kel_xcvr_servd",
     "/run/kel_xcvr_servd.pid",
     "/run/kel_xcvr_servd.lock",
     {"/run/kel_xcvr_servd/transceivers.json"}},
};

constexpr size_t kProcMax = 1 << 20;  // /proc/locks and /proc/stat, read whole

// Whether /proc/locks (its text) shows pid holding a write lock on the file at
// where ("MAJ:MIN:INODE", major and minor in hexadecimal).
bool write_lock_held(const std::string &locks, const std::string &where, long pid) {
    std::istringstream in(locks);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, type, mode, access, holder, file;
        words >> id >> type;
        if (type == "->") continue;  // waiting for the lock, not holding it
        words >> mode >> access >> holder >> file;
        if (access == "WRITE" && file == where && strtol(holder.c_str(), nullptr, 10) == pid)
            return true;
    }
    return false;
}

std::string where_of(const struct stat &st) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    return buf;
}

// Whether pid holds the daemon's lock; unset with d.locks failed when /proc/locks
// could not be read and nothing else showed it.
std::optional<bool> holds_lock(const Def &def, long pid, Daemon &d) {
    struct stat st;
    if (stat(def.lock_file, &st) != 0) return false;  // no lock file: nobody holds it
    std::string where = where_of(st);
    Value locks = read_text("/proc/locks", kProcMax);
    if (!locks.ok()) {
        d.locks = locks;
        return std::nullopt;
    }
    return write_lock_held(locks.text, where, pid);
}

// The boot time, seconds since the epoch; unset when /proc/stat says none.
std::optional<long> boot_time() {
    Value v = read_text("/proc/stat", kProcMax);
    size_t at = v.text.find("\nbtime ");
    if (!v.ok() || at == std::string::npos) return std::nullopt;
    return strtol(v.text.c_str() + at + 7, nullptr, 10);
}

// The process's state letter and start (clock ticks after boot) from /proc/PID/stat.
bool proc_stat(long pid, char &state, unsigned long long &start) {
    Value v = read_text("/proc/" + std::to_string(pid) + "/stat", 4096);
    size_t close = v.text.rfind(')');
    if (!v.ok() || close == std::string::npos) return false;
    std::istringstream fields(v.text.substr(close + 1));
    std::string field;
    fields >> state;
    for (int n = 4; n <= 22 && fields >> field; n++)
        if (n == 22) start = strtoull(field.c_str(), nullptr, 10);
    return !fields.fail();
}

void read_one(const Def &def, Daemon &d) {
    d.name = def.name;
    for (const char *f : def.files) {
        struct stat st;
        Published p{f, std::nullopt};
        if (stat(f, &st) == 0) p.mtime = st.st_mtim.tv_sec;
        d.files.push_back(p);
    }
    d.pid_file = read_text(def.pid_file, 32);
    d.up = false;
    if (!d.pid_file.ok()) {
        d.why = d.pid_file.reason == Reason::kMissing ? "no pid file " + std::string(def.pid_file)
                                                      : "pid file unreadable";
        if (d.pid_file.reason != Reason::kMissing) d.up = std::nullopt;
        return;
    }
    char *end = nullptr;
    long pid = strtol(d.pid_file.text.c_str(), &end, 10);
    if (pid <= 0 || end == d.pid_file.text.c_str() || *end != '\0') {
        d.why = "its pid file " + std::string(def.pid_file) + " names no process";
        return;
    }
    d.pid = pid;
    std::string who = "pid " + std::to_string(pid);
    char state = 0;
    unsigned long long ticks = 0;
    Value comm = read_text("/proc/" + std::to_string(pid) + "/comm", 32);
    if (!comm.ok() || !proc_stat(pid, state, ticks) || state == 'Z' || state == 'X') {
        d.why = who + " has ended";
        return;
    }
    if (comm.text != def.name) {
        d.why = who + " is " + comm.text + ", not " + def.name;
        return;
    }
    d.up = holds_lock(def, pid, d);
    if (d.up != true) {
        d.why = d.up ? who + " does not hold " + def.lock_file : "/proc/locks unreadable";
        return;
    }
    std::optional<long> boot = boot_time();
    long hz = sysconf(_SC_CLK_TCK);
    if (boot && hz > 0)
        d.start = static_cast<double>(*boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace

std::vector<Daemon> read_daemons() {
    std::vector<Daemon> out;
    for (const Def &def : kDaemons) {
        Daemon d;
        read_one(def, d);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kel_status
