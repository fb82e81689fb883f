// kel-board-status: reads the board once, or again and again with --watch, and
// shows it as a panel, as JSON or in the Prometheus text format.
// Exit status: 0 when every attribute was read, 1 when some could not be
// (each is named) or there is no board, 2 on a usage error, 3 when --output
// could not be written. With --watch the last read decides.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "kel_status/panel.h"

namespace {

constexpr double kMinInterval = 0.1;  // below it a watch is a busy loop
constexpr double kMaxInterval = 86400;

enum class Format { kText, kJson, kPrometheus };

struct Options {
    Format format = Format::kText;
    bool watch = false;
    double interval = 1.0;
    long count = 0;      // reads in watch mode; 0 = until interrupted
    std::string output;  // --prometheus only: the file to replace
    bool help = false, version = false;
};

void usage(FILE *to) {
    fputs(
        "usage: kel-board-status [--json | --prometheus [--output FILE]]\n"
        "                        [--watch [SECONDS] [--count N]]\n"
        "Shows the board's ports, PSUs, fan trays and LEDs as the CPLD and hwmon\n"
        "attributes report them. Read-only.\n"
        "  --json             one JSON object per read, on one line\n"
        "  --prometheus       the Prometheus text format (node_exporter textfile collector)\n"
        "  --output FILE      with --prometheus: replace FILE whole at each read\n"
        "  --watch [SECONDS]  read again every SECONDS (default 1, at least 0.1)\n"
        "  --count N          with --watch: stop after N reads\n"
        "  --version          print the version\n"
        "Exit status: 0 all read, 1 some attribute unreadable or no board,\n"
        "2 usage error, 3 FILE not written.\n",
        to);
}

std::string quoted(const std::string &s) {
    return "'" + s + "'";
}

std::string parse_interval(const std::string &s, double &out) {
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(v))
        return "--watch: not a number of seconds: " + quoted(s);
    if (v < kMinInterval) return "--watch: interval " + quoted(s) + " is below 0.1 s";
    if (v > kMaxInterval) return "--watch: interval " + quoted(s) + " is above 86400 s";
    out = v;
    return "";
}

std::string parse_count(const std::string &s, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < 1)
        return "--count: not a whole number of at least 1: " + quoted(s);
    out = v;
    return "";
}

// The word after --watch is its interval unless it is another option.
bool is_interval(const char *s) {
    return s[0] != '-' || (s[1] >= '0' && s[1] <= '9') || s[1] == '.';
}

std::string set_format(Options &o, Format f) {
    if (o.format != Format::kText && o.format != f)
        return "--json and --prometheus exclude each other";
    o.format = f;
    return "";
}

// One argument (with the one after it when it takes a value); "" or what is wrong.
std::string parse_one(int argc, char **argv, int &i, Options &o) {
    std::string a = argv[i], name = a, value;
    size_t eq = a.find('=');
    bool has_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (has_value) name = a.substr(0, eq), value = a.substr(eq + 1);
    auto take = [&]() -> bool {
        if (!has_value && i + 1 < argc) value = argv[++i], has_value = true;
        return has_value;
    };
    if (name == "--watch") {
        o.watch = true;
        if (!has_value && i + 1 < argc && is_interval(argv[i + 1])) take();
        return has_value ? parse_interval(value, o.interval) : "";
    }
    if (name == "--count") return take() ? parse_count(value, o.count) : "--count needs a number";
    if (name == "--output") {
        if (!take() || value.empty()) return "--output needs a file name";
        o.output = value;
        return "";
    }
    if (has_value &&
        (name == "--json" || name == "--prometheus" || name == "--version" || name == "--help"))
        return "option " + quoted(name) + " takes no value";
    if (a == "--json") return set_format(o, Format::kJson);
    if (a == "--prometheus") return set_format(o, Format::kPrometheus);
    if (a == "--version") return o.version = true, "";
    if (a == "-h" || a == "--help") return o.help = true, "";
    if (a.empty() || a[0] != '-') return "unexpected argument " + quoted(a);
    return "unknown option " + quoted(a);
}

std::string parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string error = parse_one(argc, argv, i, o);
        if (!error.empty()) return error;
    }
    if (o.count > 0 && !o.watch) return "--count needs --watch";
    if (!o.output.empty() && o.format != Format::kPrometheus) return "--output needs --prometheus";
    if (o.watch && o.format == Format::kPrometheus && o.output.empty())
        return "--watch with --prometheus needs --output";
    return "";
}

void pause_for(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Faults in colour only for a person at a terminal that shows colour.
bool use_colour() {
    const char *no_colour = getenv("NO_COLOR");
    const char *term = getenv("TERM");
    if (no_colour && *no_colour) return false;
    if (term && strcmp(term, "dumb") == 0) return false;
    return isatty(STDOUT_FILENO) == 1;
}

// On a terminal the panel is redrawn in place: home, each line cleared to its
// end, the rest cleared.
std::string redrawn(const std::string &text) {
    std::string screen = "\033[H";
    for (char c : text) screen += c == '\n' ? std::string("\033[K\n") : std::string(1, c);
    return screen + "\033[J";
}

std::string stamp_line(time_t now, bool first) {
    char stamp[32];
    struct tm tm;
    strftime(stamp, sizeof(stamp), "%F %T", localtime_r(&now, &tm));
    return std::string(first ? "" : "\n") + "--- " + stamp + "\n";
}

// Reads and shows the board once; returns the exit status it stands for.
int show(const Options &o, bool tty, bool first) {
    kel_status::Panel panel = kel_status::read_panel();
    time_t now = time(nullptr);
    int status = panel.board && panel.unreadable().empty() ? 0 : 1;
    std::string out;
    if (o.format == Format::kJson) {
        out = kel_status::render_json(panel, now);
    } else if (o.format == Format::kPrometheus) {
        out = kel_status::render_prometheus(panel);
    } else {
        out = kel_status::render_panel(panel, use_colour());
        if (o.watch) out = tty ? redrawn(out) : stamp_line(now, first) + out;
    }
    if (o.output.empty()) {
        fputs(out.c_str(), stdout);
        fflush(stdout);
        return status;
    }
    int r = kel_status::write_atomically(o.output, out);
    if (r == 0) return status;
    fprintf(stderr, "kel-board-status: cannot write %s (%s)\n", o.output.c_str(), strerror(-r));
    return 3;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    std::string error = parse(argc, argv, o);
    if (!error.empty()) {
        fprintf(stderr, "kel-board-status: %s\n", error.c_str());
        usage(stderr);
        return 2;
    }
    if (o.help) return usage(stdout), 0;
    if (o.version) return puts("kel-board-status " KEL_VERSION), 0;
    bool tty = o.format == Format::kText && o.output.empty() && isatty(STDOUT_FILENO) == 1;
    if (!o.watch) return show(o, false, true);
    if (tty) fputs("\033[2J", stdout);
    int status = 0;
    for (long n = 1;; n++) {
        status = show(o, tty, n == 1);
        if (o.count > 0 && n >= o.count) break;
        pause_for(o.interval);
    }
    return status;
}
