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

// "warn  kel_irq_sysd: The psu 2 was non present" from a captured syslog line.
std::string log_text(const std::string &line);
// Plain-mode output for one log line and one script line ("say", "cmd", "panel").
std::string plain_log_line(const std::string &line);
std::string plain_script_line(const ScriptLine &line);

// The full-screen view: narration on top, the panel, the newest log lines
// beside the panel when the terminal is wide enough, else below it; long
// lines wrap.
class Screen {
  public:
    void add_log(const std::string &line);
    void add_script(const ScriptLine &line);
    void set_panel(std::string panel) { panel_ = std::move(panel); }
    // The escape sequences and text that redraw the whole screen.
    std::string frame(Size size) const;

  private:
    std::vector<std::string> head(int cols, bool with_cmd) const;
    std::vector<std::string> beside(const std::vector<std::string> &panel, int cols,
                                    int body) const;
    std::vector<std::string> below(const std::vector<std::string> &panel, int cols, int body,
                                   const std::string &rule) const;

    std::string say_, cmd_, panel_;
    std::deque<std::string> logs_;
};

}  // namespace demo
