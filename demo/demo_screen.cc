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

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string fit(const std::string &s, int cols) {
    if (cols <= 0) return "";
    if (static_cast<int>(s.size()) <= cols) return s + std::string(cols - s.size(), ' ');
    return s.substr(0, cols - 1) + "~";
}

// Rows of at most cols columns, broken at a space or after a '/' where one is
// near, so a word or a path element stays whole; the rows after the first are
// indented so that a message stays one block.
std::vector<std::string> wrap(const std::string &s, int cols) {
    const size_t width = cols > 0 ? static_cast<size_t>(cols) : 1;
    const size_t indent = width > 2 * kWrapIndent ? kWrapIndent : 0;
    std::vector<std::string> out;
    std::string rest = s;
    while (rest.size() > width) {
        size_t from = out.empty() ? 0 : indent;
        size_t cut = rest.rfind(' ', width);
        size_t slash = rest.rfind('/', width - 1);
        if (slash != std::string::npos && (cut == std::string::npos || slash + 1 > cut))
            cut = slash + 1;
        if (cut == std::string::npos || cut <= from + (width - from) / 2) cut = width;
        out.push_back(rest.substr(0, cut));
        size_t next = rest.find_first_not_of(' ', cut);
        if (next == std::string::npos) return out;
        rest = std::string(indent, ' ') + rest.substr(next);
    }
    out.push_back(rest);
    return out;
}

}  // namespace

ScriptLine parse_script_line(const std::string &line) {
    ScriptLine sl;
    std::istringstream in(line);
    in >> sl.log_lines >> sl.verb;
    std::getline(in >> std::ws, sl.text);
    return sl;
}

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
        if (end && *end == '>') prio = static_cast<int>(p), rest = end + 1;
    } else if (!rest.empty() && isdigit(static_cast<unsigned char>(rest[0]))) {
        long p = strtol(rest.c_str(), &end, 10);
        if (end && *end == ' ') prio = static_cast<int>(p), rest = end + 1;
    }
    if (prio < 0) return rest;
    rest.erase(0, rest.find_first_not_of(' '));
    static const char *levels[] = {"emerg", "alert", "crit", "err",
                                   "warn",  "note",  "info", "debug"};
    std::string level = levels[prio & 7];
    return level + std::string(6 - level.size(), ' ') + rest;
}

std::string panel_from(const std::string &panel, const std::string &first) {
    if (first.empty()) return panel;
    size_t at = panel.rfind(first, 0) == 0 ? 0 : panel.find("\n" + first);
    return at == std::string::npos ? panel : panel.substr(at == 0 ? 0 : at + 1);
}

std::string plain_log_line(const std::string &line) {
    return "  syslog | " + log_text(line) + "\n";
}

std::string plain_script_line(const ScriptLine &line) {
    if (line.verb == "say") return "\n== " + line.text + "\n";
    if (line.verb == "cmd") return "   $ " + line.text + "\n";
    if (line.verb == "focus") return "";  // the screen's; plain panels are whole
    if (line.verb == "panel") {
        std::string out;
        for (const std::string &l : split_lines(kel_status::render_panel(kel_status::read_panel())))
            out += "   | " + l + "\n";
        return out;
    }
    return line.verb + " " + line.text + "\n";
}

void Screen::add_log(const std::string &line) {
    logs_.push_back({log_text(line)});
    while (logs_.size() > kKeepLogs) {
        logs_.pop_front();
        dropped_++;
    }
}

void Screen::add_script(const ScriptLine &line) {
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
        rows.push_back("\033[1m" + fit(r, cols) + "\033[0m");
    }
    if (!with_cmd) return rows;
    std::vector<std::string> cmd = wrap(cmd_, cols);
    for (size_t i = 0; i < cmd.size() && i < kHeadRows; i++) rows.push_back(fit(cmd[i], cols));
    return rows;
}

// The first line of the window that ends before line end: the newest lines
// that fill rows; a line that does not fit whole is left out, unless it is
// the newest.
size_t Screen::window_start(size_t end, int cols, int rows) const {
    size_t start = end;
    int used = 0;
    while (start > dropped_) {
        used += static_cast<int>(wrap(logs_[start - 1 - dropped_].text, cols).size());
        if (used > rows && start < end) break;
        start--;
        if (used >= rows) break;
    }
    return start;
}

std::vector<std::string> Screen::log_rows(int cols, int rows) const {
    size_t end = paced_ ? end_ : total();
    std::vector<std::string> out;
    for (size_t i = window_start(end, cols, rows); i < end; i++)
        for (std::string &r : wrap(logs_[i - dropped_].text, cols)) out.push_back(std::move(r));
    if (static_cast<int>(out.size()) > rows) out.erase(out.begin(), out.end() - rows);
    return out;
}

size_t Screen::advance(Size size, double now) {
    paced_ = true;
    if (end_ < dropped_) end_ = dropped_;
    Layout l = layout(size);
    // Lines on screen for less than the dwell time must stay on it.
    size_t keep = end_;
    for (size_t i = window_start(end_, l.log_cols, l.log_rows); i < end_; i++)
        if (now - logs_[i - dropped_].shown_at < kDwellSeconds) {
            keep = i;
            break;
        }
    size_t e = end_;
    while (e < total() && window_start(e + 1, l.log_cols, l.log_rows) <= keep) e++;
    for (size_t i = end_; i < e; i++) logs_[i - dropped_].shown_at = now;
    end_ = e;
    return end_;
}

// Short of rows (80x24), the panel loses its blank lines, the command moves
// into the syslog rule and the bottom row is used, so that log lines still
// show. Else the bottom row stays empty, for terminals that scroll on it.
Screen::Layout Screen::layout(Size size) const {
    Layout l;
    l.head = head(size.cols, true);
    l.panel = split_lines(panel_);
    l.side = size.cols >= kPanelCols + kGap + kMinLogCols;
    int full = static_cast<int>(l.head.size() + 1 + l.panel.size() + 1) + kMinLogRows;
    l.rule = "-- syslog --";
    l.compact = !l.side && full > size.rows - 1;
    if (l.compact) {
        std::erase_if(l.panel, [](const std::string &p) { return p.empty(); });
        l.head = head(size.cols, false);
        if (!cmd_.empty()) l.rule = "-- " + cmd_ + " " + l.rule;
    } else {
        l.head.push_back("");
    }
    int body = size.rows - (l.compact ? 0 : 1) - static_cast<int>(l.head.size());
    if (l.side) {
        l.log_cols = size.cols - kPanelCols - kGap;
        l.log_rows = body;
    } else {
        l.log_cols = size.cols;
        int left = body - static_cast<int>(l.panel.size()) - 1;
        l.log_rows = left > 1 ? left : 1;
    }
    return l;
}

std::string Screen::frame(Size size) const {
    Layout l = layout(size);
    std::vector<std::string> rows = l.head;
    std::vector<std::string> logs = log_rows(l.log_cols, l.log_rows);
    if (l.side) {
        for (int i = 0; i < l.log_rows; i++) {
            std::string left = i < static_cast<int>(l.panel.size()) ? l.panel[i] : "";
            std::string right = i < static_cast<int>(logs.size()) ? logs[i] : "";
            rows.push_back(fit(left, kPanelCols) + std::string(kGap, ' ') + fit(right, l.log_cols));
        }
    } else {
        for (const std::string &p : l.panel) rows.push_back(fit(p, size.cols));
        rows.push_back(fit(l.rule, size.cols));
        for (const std::string &r : logs) rows.push_back(fit(r, size.cols));
    }
    std::string out = "\033[H";
    for (int i = 0; i < static_cast<int>(rows.size()) && i < size.rows; i++)
        out += rows[i] + (i + 1 < size.rows ? "\033[K\n" : "\033[K");
    return out + "\033[J";
}

}  // namespace demo
