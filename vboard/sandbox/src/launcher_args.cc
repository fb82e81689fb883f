// The command line of vboard-sandbox.
#include <string.h>

#include "launcher.h"

namespace vboard::launcher {

namespace {

constexpr const char *kUsage = "usage: vboard-sandbox [--acpid] [--log FILE] [--] CMD [ARGS...]\n";
constexpr const char *kHelp =
    "\n"
    "Runs CMD in private mount, IPC and PID namespaces in which /sys/bus,\n"
    "/sys/firmware/acpi, /dev, /run and /etc/init.d are tmpfs shadows of the\n"
    "host's, with a syslog capture at /dev/log. Ends with CMD's exit status\n"
    "(128 + signal when killed), and everything started inside ends with it.\n"
    "CMD, found through PATH, keeps the launcher's stdin, stdout and stderr (a\n"
    "terminal too) and environment. Needs root; waits for a free sandbox slot.\n"
    "  --acpid     start acpid first: events written to the FIFO\n"
    "              /run/vboard/acpid/events go to /var/run/acpid.socket\n"
    "  --log FILE  append each syslog line to FILE as \"<prio> ident: text\";\n"
    "              - is stderr; without --log the lines are discarded\n"
    "Failures of the launcher itself end it with 125 (126, 127: CMD cannot\n"
    "be run, not found). SIGINT, SIGTERM and SIGHUP end the whole sandbox.\n"
    "A sanitizer report left in /run/vboard/sanitizer is written to stderr as\n"
    "the sandbox ends and turns CMD's success into 125.\n";

}  // namespace

std::string usage(bool full) {
    return full ? std::string(kUsage) + kHelp : std::string(kUsage);
}

std::optional<Options> parse_args(int argc, char **argv, std::string *error) {
    Options o;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            o.help = true;
            return o;
        }
        if (strcmp(a, "--acpid") == 0) {
            o.acpid = true;
        } else if (strcmp(a, "--log") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            o.log = argv[++i];
        } else if (strncmp(a, "--log=", 6) == 0 && a[6] != '\0') {
            o.log = a + 6;
        } else {
            *error = std::string("bad option ") + a;
            return std::nullopt;
        }
    }
    for (; i < argc; ++i) o.argv.emplace_back(argv[i]);
    if (o.argv.empty()) {
        *error = "no command";
        return std::nullopt;
    }
    return o;
}

}  // namespace vboard::launcher
