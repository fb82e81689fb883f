// The host's side of a vboard-sandbox run: a scratch directory, the mount
// table, the processes that carry a run's mark, and the launcher as a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vboard::test {

using Millis = std::chrono::milliseconds;

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// "mount point, type, source" of every mount this process sees, sorted.
std::vector<std::string> host_mounts();
// Live processes whose environment holds the string mark ("NAME=VALUE").
std::vector<pid_t> marked_processes(const std::string &mark);

// The whole file, "" when it cannot be read.
std::string read_text(const std::string &path);
bool write_text(const std::string &path, const std::string &text);
// The lines of text without their newlines.
std::vector<std::string> lines_of(const std::string &text);
// True when every line of want appears in got, in that order.
bool has_in_order(const std::vector<std::string> &got, const std::vector<std::string> &want);

// Where the launcher's stdio goes: files, or all three on a terminal that
// becomes its controlling one (in a session of its own).
struct Stdio {
    std::string in = "/dev/null", out = "/dev/null", err = "/dev/null";
    std::string tty;  // set: a terminal's path, used instead of the three
};

// vboard-sandbox ARGS with our environment plus mark.
pid_t start_launcher(const std::vector<std::string> &args, const std::string &mark,
                     const Stdio &io);
// pid's exit status, 128 + signal when killed; nullopt (and pid killed) when
// it has not ended within timeout.
std::optional<int> wait_exit(pid_t pid, Millis timeout);
// Polls pred every few milliseconds until it holds or timeout passes.
bool wait_for(const std::function<bool()> &pred, Millis timeout);

}  // namespace vboard::test
