// kel-demo-view: the demo's screen. Shows the live board panel with the
// daemons' syslog lines beside or below it and the tour's narration on top.
//
//   kel-demo-view --log FILE --script FILE [--plain] [--shown FILE]
//   kel-demo-view --log FILE --lines FROM TO
//
// FILE of --log holds the syslog capture, one line per message. The tour
// appends to FILE of --script lines "N VERB [TEXT]", N being the number of log
// lines there were when it wrote the line (so that plain output keeps the
// order of events): "say TEXT" (narration), "cmd TEXT" (the command being
// run), "panel" (plain mode: print the panel now) and "end" (stop).
// On a terminal the screen is redrawn in place, a burst of log lines a
// screenful at a time, and FILE of --shown holds the number of log lines shown
// so far (the tour waits for its lines before it moves on); --plain prints narration, log
// lines and panels as plain text, for logs and CI. --lines prints log lines
// FROM+1 to TO as plain text and exits (interactive mode shows them between
// commands).
#include "demo_view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "kel_status/panel.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1'000'000};
    nanosleep(&ts, nullptr);
}

void write_all(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

struct Args {
    std::string log, script, shown;
    enum class Mode { kScreen, kPlain, kLines } mode = Mode::kScreen;
    size_t from = 0, to = 0;
};

bool parse(int argc, char **argv, Args &a) {
    for (int i = 1; i < argc; i++) {
        std::string s = argv[i];
        if (s == "--log" && i + 1 < argc)
            a.log = argv[++i];
        else if (s == "--script" && i + 1 < argc)
            a.script = argv[++i];
        else if (s == "--shown" && i + 1 < argc)
            a.shown = argv[++i];
        else if (s == "--plain")
            a.mode = Args::Mode::kPlain;
        else if (s == "--lines" && i + 2 < argc) {
            a.mode = Args::Mode::kLines;
            char *end1 = nullptr, *end2 = nullptr;
            a.from = strtoul(argv[++i], &end1, 10);
            a.to = strtoul(argv[++i], &end2, 10);
            if (*end1 || *end2) return false;
        } else
            return false;
    }
    return !a.log.empty() && (a.mode == Args::Mode::kLines || !a.script.empty());
}

demo::Size terminal_size() {
    struct winsize ws = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
    return {120, 40};
}

int run_lines(const Args &a) {
    demo::Tail log(a.log);
    size_t n = 0;
    for (const std::string &l : log.read_lines())
        if (++n > a.from && n <= a.to) write_all(demo::plain_log_line(l));
    return 0;
}

int run_plain(const Args &a) {
    demo::Tail log(a.log), script(a.script);
    std::deque<std::string> pending;  // log lines read but not yet printed
    size_t printed = 0;
    auto print_logs_upto = [&](size_t count) {
        for (const std::string &l : log.read_lines()) pending.push_back(l);
        while (!pending.empty() && printed < count) {
            write_all(demo::plain_log_line(pending.front()));
            pending.pop_front();
            printed++;
        }
    };
    for (bool end = false; !end && !g_stop;) {
        for (const std::string &l : script.read_lines()) {
            demo::ScriptLine sl = demo::parse_script_line(l);
            print_logs_upto(sl.log_lines);
            if (sl.verb == "end")
                end = true;
            else
                write_all(demo::plain_script_line(sl));
        }
        print_logs_upto(SIZE_MAX);
        if (!end) pause_ms(100);
    }
    print_logs_upto(SIZE_MAX);
    return 0;
}

double now_seconds() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Replaces FILE whole, so that a reader sees the old count or the new one.
void write_count(const std::string &file, size_t count) {
    std::string tmp = file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return;
    fprintf(f, "%zu\n", count);
    if (fclose(f) == 0) rename(tmp.c_str(), file.c_str());
}

int run_screen(const Args &a) {
    demo::Tail log(a.log), script(a.script);
    demo::Screen screen;
    write_all("\033[?25l\033[2J");
    bool end = false;
    size_t shown = SIZE_MAX;
    std::string focus;  // "focus TEXT": the panel from its line starting with TEXT
    while (!end && !g_stop) {
        for (const std::string &l : log.read_lines()) screen.add_log(l);
        for (const std::string &l : script.read_lines()) {
            demo::ScriptLine sl = demo::parse_script_line(l);
            if (sl.verb == "end")
                end = true;
            else if (sl.verb == "focus")
                focus = sl.text;
            else
                screen.add_script(sl);
        }
        screen.set_panel(
            demo::panel_from(kel_status::render_panel(kel_status::read_panel()), focus));
        demo::Size size = terminal_size();
        size_t now_shown = screen.advance(size, now_seconds());
        if (!a.shown.empty() && now_shown != shown) write_count(a.shown, shown = now_shown);
        write_all(screen.frame(size));
        if (!end) pause_ms(250);
    }
    write_all("\033[?25h\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        fprintf(stderr,
                "usage: kel-demo-view --log FILE --script FILE [--plain] [--shown FILE]\n"
                "       kel-demo-view --log FILE --lines FROM TO\n");
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    switch (a.mode) {
        case Args::Mode::kScreen:
            return run_screen(a);
        case Args::Mode::kPlain:
            return run_plain(a);
        case Args::Mode::kLines:
            return run_lines(a);
    }
    return 0;
}
