/*
 * Turns a demo script and a growing syslog file into terminal output. Tail hands out the complete
 * new lines of the file, and log_text puts a level name in place of the numeric priority. From
 * there the output takes one of two forms: the plain_ functions return text to print line by line,
 * while Screen collects logs, narration and command and draws them around the panel as one full
 * frame. Widths are counted in bytes, one column each.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "demo_view.h"
#include "kel_status/panel.h"

namespace demo {

namespace {

constexpr size_t kKeepLogs = 200;
constexpr int kPanelCols = 80;
constexpr int kGap = 2;
constexpr int kMinLogCols = 40;
// Below the panel, fewer log rows than this make the screen compact.
constexpr int kMinLogRows = 3;
constexpr size_t kWrapIndent = 6;
constexpr size_t kHeadRows = 2;  // rows of narration, and of the command

// A final newline adds no empty row, but blank lines inside the text are kept; frame() removes
// them when it is short of rows.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The result is exactly cols wide, which keeps columns aligned: at 4 columns "ab" is padded with
// two spaces and "abcdef" becomes "abc~".
std::string fit(const std::string &s, int cols) {
    if (cols <= 0) return "";
    if (static_cast<int>(s.size()) <= cols) return s + std::string(cols - s.size(), ' ');
    return s.substr(0, cols - 1) + "~";
}

// Rows of at most cols columns, broken at a space where one is near; the
// rows after the first are indented so that a message stays one block.
std::vector<std::string> wrap(const std::string &s, int cols) {
    // At least one column, so that each pass of the loop takes something off rest.
    const size_t width = cols > 0 ? static_cast<size_t>(cols) : 1;
    // Only rows wider than 12 columns are indented, which leaves more than half of the row for
    // text.
    const size_t indent = width > 2 * kWrapIndent ? kWrapIndent : 0;
    std::vector<std::string> out;
    std::string rest = s;
    while (rest.size() > width) {
        size_t from = out.empty() ? 0 : indent;
        // The search includes index width itself, so a word that ends exactly at the edge stays
        // whole.
        size_t cut = rest.rfind(' ', width);
        // A space in the first half of the text area is ignored and the row cut hard. At width 40,
        // a later row (from = 6) needs a space beyond column 23. This also keeps the indent's own
        // spaces from being chosen, which would leave rest as long as before.
        if (cut == std::string::npos || cut <= from + (width - from) / 2) cut = width;
        out.push_back(rest.substr(0, cut));
        size_t next = rest.find_first_not_of(' ', cut);
        // Nothing but spaces was left, so no blank row is added.
        if (next == std::string::npos) return out;
        rest = std::string(indent, ' ') + rest.substr(next);
    }
    out.push_back(rest);
    return out;
}

// The newest messages that fill rows, wrapped; a message that does not fit
// whole is left out, unless it is the newest.
std::vector<std::string> log_rows(const std::deque<std::string> &logs, int cols, int rows) {
    std::vector<std::string> out;
    // Goes from newest to oldest and inserts at the front, so the rows read in time order. It
    // stops at the first message that does not fit: with 5 rows and messages of 2 rows each, two
    // are shown and one row stays free.
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        std::vector<std::string> w = wrap(*it, cols);
        if (static_cast<int>(out.size() + w.size()) > rows) {
            // A newest message longer than the space keeps its last rows.
            if (out.empty()) out.assign(w.end() - rows, w.end());
            break;
        }
        out.insert(out.begin(), w.begin(), w.end());
    }
    return out;
}

}  // namespace

// "2 cmd show fans" gives log_lines 2, verb "cmd" and text "show fans"; the text keeps its inner
// spaces and may be missing.
ScriptLine parse_script_line(const std::string &line) {
    ScriptLine sl;
    std::istringstream in(line);
    in >> sl.log_lines >> sl.verb;
    std::getline(in >> std::ws, sl.text);
    return sl;
}

// The file is opened anew on each call, so it need not exist yet. It must only grow, since offset_
// is never moved back.
std::vector<std::string> Tail::read_lines() {
    std::vector<std::string> out;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof(buf), offset_)) > 0) {
        offset_ += n;
        partial_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
        out.push_back(partial_.substr(start, nl - start));
        start = nl + 1;
    }
    // Text after the last newline waits for the next call: "ab\ncd" returns "ab", and a later
    // "e\n" completes "cde".
    partial_.erase(0, start);
    return out;
}

// Accepts "<12> ident: text", "<12>ident: text", "12 ident: text" or any other
// text as it is.
std::string log_text(const std::string &line) {
    std::string rest = line;
    int prio = -1;
    char *end = nullptr;
    if (!rest.empty() && rest[0] == '<') {
        long p = strtol(rest.c_str() + 1, &end, 10);
        // Without the closing bracket prio stays -1 and the line is returned unchanged.
        if (end && *end == '>') prio = static_cast<int>(p), rest = end + 1;
    } else if (!rest.empty() && isdigit(static_cast<unsigned char>(rest[0]))) {
        long p = strtol(rest.c_str(), &end, 10);
        // The space must follow the number directly, so "12:30 up" is not taken for a priority.
        if (end && *end == ' ') prio = static_cast<int>(p), rest = end + 1;
    }
    if (prio < 0) return rest;
    rest.erase(0, rest.find_first_not_of(' '));
    static const char *levels[] = {"emerg", "alert", "crit", "err",
                                   "warn",  "note",  "info", "debug"};
    // The low three bits are the severity, the rest the facility: 12 & 7 = 4, "warn".
    std::string level = levels[prio & 7];
    // The longest name has 5 letters, so the padding to 6 columns always leaves a space before the
    // text.
    return level + std::string(6 - level.size(), ' ') + rest;
}

std::string plain_log_line(const std::string &line) {
    return "  syslog | " + log_text(line) + "\n";
}

std::string plain_script_line(const ScriptLine &line) {
    if (line.verb == "say") return "\n== " + line.text + "\n";
    if (line.verb == "cmd") return "   $ " + line.text + "\n";
    if (line.verb == "panel") {
        std::string out;
        // The panel is read at the moment the script reaches this line, so it shows the values of
        // that time.
        for (const std::string &l : split_lines(kel_status::render_panel(kel_status::read_panel())))
            out += "   | " + l + "\n";
        return out;
    }
    return line.verb + " " + line.text + "\n";
}

void Screen::add_log(const std::string &line) {
    logs_.push_back(log_text(line));
    while (logs_.size() > kKeepLogs) logs_.pop_front();
}

void Screen::add_script(const ScriptLine &line) {
    // New narration clears the command of the step before; verbs other than these two change
    // nothing here.
    if (line.verb == "say") {
        say_ = line.text;
        cmd_.clear();
    } else if (line.verb == "cmd") {
        cmd_ = "$ " + line.text;
    }
}

std::vector<std::string> Screen::head(int cols, bool with_cmd) const {
    std::vector<std::string> rows;
    for (const std::string &r : wrap("kel board demo | " + say_, cols)) {
        if (rows.size() == kHeadRows) break;
        // The bold codes go around the fitted text, because fit() would count them as columns.
        rows.push_back("\033[1m" + fit(r, cols) + "\033[0m");
    }
    if (!with_cmd) return rows;
    // wrap() returns one empty row for an empty cmd_, so the command's place is kept while there
    // is none.
    std::vector<std::string> cmd = wrap(cmd_, cols);
    for (size_t i = 0; i < cmd.size() && i < kHeadRows; i++) rows.push_back(fit(cmd[i], cols));
    return rows;
}

std::vector<std::string> Screen::beside(const std::vector<std::string> &panel, int cols,
                                        int body) const {
    std::vector<std::string> rows;
    // At least 40, since frame() chooses this layout only from 80 + 2 + 40 = 122 columns on.
    int log_cols = cols - kPanelCols - kGap;
    std::vector<std::string> logs = log_rows(logs_, log_cols, body);
    for (int i = 0; i < body; i++) {
        std::string left = i < static_cast<int>(panel.size()) ? panel[i] : "";
        std::string right = i < static_cast<int>(logs.size()) ? logs[i] : "";
        rows.push_back(fit(left, kPanelCols) + std::string(kGap, ' ') + fit(right, log_cols));
    }
    return rows;
}

std::vector<std::string> Screen::below(const std::vector<std::string> &panel, int cols, int body,
                                       const std::string &rule) const {
    std::vector<std::string> rows;
    for (const std::string &l : panel) rows.push_back(fit(l, cols));
    rows.push_back(fit(rule, cols));
    // What the panel and the rule leave over goes to the log, but at least one row is asked for;
    // frame() cuts rows beyond the screen.
    int left = body - static_cast<int>(rows.size());
    for (const std::string &l : log_rows(logs_, cols, left > 1 ? left : 1))
        rows.push_back(fit(l, cols));
    return rows;
}

// Short of rows (80x24), the panel loses its blank lines, the command moves
// into the syslog rule and the bottom row is used, so that log lines still
// show. Else the bottom row stays empty, for terminals that scroll on it.
std::string Screen::frame(Size size) const {
    std::vector<std::string> rows = head(size.cols, true);
    std::vector<std::string> panel = split_lines(panel_);
    bool side = size.cols >= kPanelCols + kGap + kMinLogCols;
    // Head, blank row, panel, rule and the fewest log rows. With 2 head rows and 18 panel lines
    // that is 2 + 1 + 18 + 1 + 3 = 25, more than the 23 usable rows of a 24-row screen, so it
    // becomes compact.
    int full = static_cast<int>(rows.size() + 1 + panel.size() + 1) + kMinLogRows;
    std::string rule = "-- syslog --";
    bool compact = !side && full > size.rows - 1;
    if (compact) {
        std::erase_if(panel, [](const std::string &l) { return l.empty(); });
        rows = head(size.cols, false);
        if (!cmd_.empty()) rule = "-- " + cmd_ + " " + rule;
    } else {
        rows.push_back("");
    }
    int body = size.rows - (compact ? 0 : 1) - static_cast<int>(rows.size());
    for (std::string &r :
         side ? beside(panel, size.cols, body) : below(panel, size.cols, body, rule))
        rows.push_back(std::move(r));
    // Moves the cursor home and draws over the old frame instead of clearing first, which would
    // flicker. The codes after each row and at the end erase what a longer old frame left behind.
    std::string out = "\033[H";
    // No newline follows the terminal's last row, as it would scroll the screen.
    for (int i = 0; i < static_cast<int>(rows.size()) && i < size.rows; i++)
        out += rows[i] + (i + 1 < size.rows ? "\033[K\n" : "\033[K");
    return out + "\033[J";
}

}  // namespace demo
