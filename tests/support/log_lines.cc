#include "log_lines.h"

#include <syslog.h>

#include <algorithm>
#include <vector>

namespace kel_test {
namespace {

constexpr int kMarkPriority = LOG_USER | LOG_INFO;

bool is(const vboard::LogLine &l, const std::string &text, int prio) {
    return l.text == text && (prio < 0 || l.priority == prio);
}

size_t count_in(const std::vector<vboard::LogLine> &lines, const std::string &text, int prio,
                long from) {
    size_t n = 0;
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < lines.size(); i++)
        n += is(lines[i], text, prio);
    return n;
}

}  // namespace

long index_of(const vboard::Syslog &log, const std::string &text, int prio, long from) {
    std::vector<vboard::LogLine> lines = log.lines();
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < lines.size(); i++)
        if (is(lines[i], text, prio)) return static_cast<long>(i);
    return -1;
}

size_t count_from(const vboard::Syslog &log, const std::string &text, int prio, long from) {
    return count_in(log.lines(), text, prio, from);
}

bool wait_count(const vboard::Syslog &log, const std::string &text, int prio, size_t n,
                vboard::Millis timeout) {
    return log.wait_until(
        [&](const std::vector<vboard::LogLine> &lines) {
            return count_in(lines, text, prio, 0) == n;
        },
        timeout);
}

bool wait_at_least(const vboard::Syslog &log, const std::string &text, int prio, size_t n,
                   vboard::Millis timeout) {
    return log.wait_until(
        [&](const std::vector<vboard::LogLine> &lines) {
            return count_in(lines, text, prio, 0) >= n;
        },
        timeout);
}

bool mark(const vboard::Syslog &log, const std::string &what) {
    syslog(kMarkPriority, "%s\n", what.c_str());
    return log.wait_for(what + "\n", kMarkPriority);
}

long mark_index(const vboard::Syslog &log, const std::string &what) {
    return index_of(log, what + "\n", kMarkPriority);
}

}  // namespace kel_test
