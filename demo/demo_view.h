// Pieces of the demo's screen, kept apart from the terminal so they stay simple.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace demo {

struct Size {
    int cols = 0, rows = 0;
};

// New complete lines of a file that another process appends to.
class Tail {
  public:
    explicit Tail(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> read_lines();

  private:
    std::string path_;
    long offset_ = 0;
    std::string partial_;
};

// One line of the tour's script: "N VERB [TEXT]".
struct ScriptLine {
    size_t log_lines = 0;  // log lines written before it
    std::string verb, text;
};
ScriptLine parse_script_line(const std::string &line);

// The panel from its first line that starts with first ("Transceiver"), for
// a step of the tour about one part of the board; the whole panel when no
// line does.
std::string panel_from(const std::string &panel, const std::string &first);

// "warn  kel_irq_sysd: The psu 2 was non present" from a captured syslog line.
std::string log_text(const std::string &line);
// Plain-mode output for one log line and one script line ("say", "cmd", "panel").
std::string plain_log_line(const std::string &line);
std::string plain_script_line(const ScriptLine &line);

// The full-screen view: narration on top, the panel, the newest log lines
// beside the panel when the terminal is wide enough, else below it; long
// lines wrap, at a space or after a '/'.
//
// Paced (advance() called before each frame), the log area shows a line only
// once every line already on it has been there for kDwellSeconds: a burst of
// lines larger than the area is shown a screenful at a time instead of
// scrolling past. Without advance() a frame shows the newest lines.
class Screen {
  public:
    static constexpr double kDwellSeconds = 2.0;

    void add_log(const std::string &line);
    void add_script(const ScriptLine &line);
    void set_panel(std::string panel) { panel_ = std::move(panel); }
    // Moves the log area on at time now (seconds, any steady origin); returns
    // how many log lines have been shown so far.
    size_t advance(Size size, double now);
    // The escape sequences and text that redraw the whole screen.
    std::string frame(Size size) const;

  private:
    struct Log {
        std::string text;
        double shown_at = -1;  // when it first appeared on screen; -1: not yet
    };
    struct Layout {
        std::vector<std::string> head, panel;
        std::string rule;
        bool side = false, compact = false;
        int log_cols = 0, log_rows = 0;
    };
    Layout layout(Size size) const;
    size_t total() const { return dropped_ + logs_.size(); }
    size_t window_start(size_t end, int cols, int rows) const;
    std::vector<std::string> log_rows(int cols, int rows) const;
    std::vector<std::string> head(int cols, bool with_cmd) const;

    std::string say_, cmd_, panel_;
    std::deque<Log> logs_;
    size_t dropped_ = 0;  // lines before logs_.front()
    bool paced_ = false;
    size_t end_ = 0;  // paced: lines [0, end_) have been shown
};

}  // namespace demo
