// kel-board-status: prints the board panel once, or refreshed with --watch.
// Exit status: 0 when every attribute was read, 1 when some could not be
// (each is named), 2 on a usage error. With --watch the last panel decides.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kel_status/panel.h"

namespace {

struct Options {
    bool watch = false;
    double interval = 1.0;
    long count = 0;  // panels to print in watch mode; 0 = until interrupted
};

void usage(FILE *to) {
    fprintf(to,
            "usage: kel-board-status [--watch [SECONDS]] [--count N]\n"
            "Shows the board's ports, PSUs, fan trays and LEDs as the CPLD and hwmon\n"
            "attributes report them. Read-only.\n"
            "  --watch [SECONDS]  refresh every SECONDS (default 1) until interrupted\n"
            "  --count N          with --watch: stop after N panels\n"
            "Exit status: 0 all read, 1 some attribute unreadable, 2 usage error.\n");
}

bool parse_number(const char *s, double &out) {
    char *end = nullptr;
    out = strtod(s, &end);
    return end != s && *end == '\0' && out >= 0;
}

// Returns false on a usage error.
bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        double n = 0;
        if (a == "--watch") {
            o.watch = true;
            if (i + 1 < argc && parse_number(argv[i + 1], n)) o.interval = n, i++;
        } else if (a.rfind("--watch=", 0) == 0) {
            o.watch = true;
            if (!parse_number(a.c_str() + 8, n)) return false;
            o.interval = n;
        } else if (a == "--count" && i + 1 < argc && parse_number(argv[i + 1], n) && n >= 1) {
            o.count = static_cast<long>(n);
            i++;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        } else {
            return false;
        }
    }
    return true;
}

void pause_for(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Prints one panel; returns the exit status it stands for. On a terminal the
// panel is redrawn in place: home, each line cleared to its end, rest cleared.
int show(bool redraw) {
    kel_status::Panel panel = kel_status::read_panel();
    std::string text = kel_status::render_panel(panel);
    if (redraw) {
        std::string screen = "\033[H";
        for (char c : text) screen += c == '\n' ? std::string("\033[K\n") : std::string(1, c);
        text = screen + "\033[J";
    }
    fputs(text.c_str(), stdout);
    fflush(stdout);
    return panel.unreadable().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    if (!o.watch) return show(false);
    bool tty = isatty(STDOUT_FILENO) == 1;
    if (tty) fputs("\033[2J", stdout);
    int status = 0;
    for (long n = 1;; n++) {
        if (!tty) {
            time_t now = time(nullptr);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "%F %T", localtime(&now));
            printf("%s--- %s\n", n > 1 ? "\n" : "", stamp);
        }
        status = show(tty);
        if (o.count > 0 && n >= o.count) break;
        pause_for(o.interval);
    }
    return status;
}
