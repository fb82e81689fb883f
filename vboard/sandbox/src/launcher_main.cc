// vboard-sandbox [--acpid] [--log FILE] [--] CMD [ARGS...]: CMD in the namespaces
// and shadows a test gets (vboard-sandbox --help says more).
#include <stdio.h>

#include <exception>

#include "launcher.h"

namespace vboard::launcher {
namespace {

// PID 1 of the new PID namespace: the Sandbox lives as long as CMD does.
int run_sandboxed(const Options &opts, int log_fd) {
    Sandbox sb;
    if (log_fd < 0)
        sb.syslog().forward_to([](const LogLine &) {});
    else
        sb.syslog().forward_to(
            [log_fd](const LogLine &l) { write_log_line(log_fd, format_log_line(l)); });
    if (opts.acpid) sb.start_acpid();
    int status = kFailed;
    pid_t pid = spawn_command(opts.argv, &status);
    if (pid > 0) status = wait_command(pid);
    return status;
}

// The Sandbox writes its findings to stderr as it ends; a run with any has
// not succeeded, whatever CMD said.
int run_inside(const Options &opts, int log_fd) {
    int status = run_sandboxed(opts, log_fd);
    return status == 0 && findings_reported() > 0 ? kFailed : status;
}

}  // namespace
}  // namespace vboard::launcher

int main(int argc, char **argv) {
    namespace l = vboard::launcher;
    std::string error;
    std::optional<l::Options> opts = l::parse_args(argc, argv, &error);
    if (!opts) {
        fprintf(stderr, "vboard-sandbox: %s\n%s", error.c_str(), l::usage(false).c_str());
        return l::kFailed;
    }
    if (opts->help) {
        fputs(l::usage(true).c_str(), stdout);
        return 0;
    }
    try {
        int log_fd = l::open_log(opts->log);
        if (vboard::sandbox_enter() < 0) {
            fprintf(stderr, "vboard-sandbox: no sandbox: %s\n",
                    vboard::sandbox_unavailable_reason());
            return l::kFailed;
        }
        return l::run_inside(*opts, log_fd);
    } catch (const std::exception &e) {
        fprintf(stderr, "vboard-sandbox: %s\n", e.what());
        return l::kFailed;
    }
}
