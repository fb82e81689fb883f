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

std::string plain_log_line(const std::string &line) {
    return "  syslog | " + log_text(line) + "\n";
}

std::string plain_script_line(const ScriptLine &line) {
    if (line.verb == "say") return "\n== " + line.text + "\n";
    if (line.verb == "cmd") return "   $ " + line.text + "\n";
    if (line.verb == "panel") {
        std::string out;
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
    if (line.verb == "say") {
        say_ = line.text;
        cmd_.clear();
    } else if (line.verb == "cmd") {
        cmd_ = "$ " + line.text;
    }
}

std::string Screen::frame(Size size) const {
    std::vector<std::string> panel = split_lines(panel_);
    std::vector<std::string> rows = {
        "\033[1m" + fit("kel board demo | " + say_, size.cols) + "\033[0m", fit(cmd_, size.cols),
        ""};
    int body = size.rows - static_cast<int>(rows.size()) - 1;
    bool beside = size.cols >= kPanelCols + kGap + kMinLogCols;
    int log_cols = beside ? size.cols - kPanelCols - kGap : size.cols;
    int log_rows = beside ? body : body - static_cast<int>(panel.size()) - 1;
    if (log_rows < 1) log_rows = 1;
    size_t first = logs_.size() > static_cast<size_t>(log_rows) ? logs_.size() - log_rows : 0;
    std::vector<std::string> logs(logs_.begin() + static_cast<long>(first), logs_.end());
    if (beside) {
        for (int i = 0; i < body; i++) {
            std::string left = i < static_cast<int>(panel.size()) ? panel[i] : "";
            std::string right = i < static_cast<int>(logs.size()) ? logs[i] : "";
            rows.push_back(fit(left, kPanelCols) + std::string(kGap, ' ') + fit(right, log_cols));
        }
    } else {
        for (const std::string &l : panel) rows.push_back(fit(l, size.cols));
        rows.push_back(fit("-- syslog --", size.cols));
        for (const std::string &l : logs) rows.push_back(fit(l, size.cols));
    }
    std::string out = "\033[H";
    for (int i = 0; i < static_cast<int>(rows.size()) && i < size.rows; i++)
        out += rows[i] + (i + 1 < size.rows ? "\033[K\n" : "\033[K");
    return out + "\033[J";
}

}  // namespace demo
