// vboard-sandbox: one command in a sandbox of its own, for people and scripts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "vboard/sandbox.h"

namespace vboard::launcher {

// Exit statuses of the launcher's own failures, as env(1) has them.
inline constexpr int kFailed = 125;
inline constexpr int kNotExecutable = 126;
inline constexpr int kNotFound = 127;

struct Options {
    bool help = false;
    bool acpid = false;
    std::string log;  // "" discards the syslog lines, "-" is stderr, else a file
    std::vector<std::string> argv;
};

// nullopt with *error set when the arguments make no sense.
std::optional<Options> parse_args(int argc, char **argv, std::string *error);
// The usage line, and with full what the options do.
std::string usage(bool full);

// "<prio> ident: text" on one line: the trailing newline goes, inner ones
// become #012 as rsyslog writes them.
std::string format_log_line(const LogLine &line);
// Opened before entering, so that the host sees the file fill: -1 for "",
// stderr for "-", else FILE for appending. Throws std::system_error.
int open_log(const std::string &where);
// Writes line and a newline in one write(2).
void write_log_line(int fd, const std::string &line);

// Starts CMD (looked up in PATH) with the launcher's stdio, environment and
// signal dispositions, and an empty signal mask. -1 with *status set to
// kNotFound or kNotExecutable when it cannot be run.
pid_t spawn_command(const std::vector<std::string> &argv, int *status);
// Reaps every child until pid ends (daemons are re-parented to us): its exit
// status, or 128 + the signal that killed it.
int wait_command(pid_t pid);

}  // namespace vboard::launcher
