// The daemons' syslog lines as a test reads them from a Sandbox's capture:
// lines of one text and one priority (-1: any), as Syslog::count() takes them.
#pragma once

#include <stddef.h>

#include <string>

#include "vboard/sandbox.h"

namespace kel_test {

// Index of the first such line at or after index from; -1 when there is none.
long index_of(const vboard::Syslog &log, const std::string &text, int prio, long from = 0);
// Such lines at or after index from.
size_t count_from(const vboard::Syslog &log, const std::string &text, int prio, long from);
// Waits until exactly n such lines have arrived.
bool wait_count(const vboard::Syslog &log, const std::string &text, int prio, size_t n,
                vboard::Millis timeout = vboard::kDefaultWait);
// Waits until at least n such lines have arrived.
bool wait_at_least(const vboard::Syslog &log, const std::string &text, int prio, size_t n,
                   vboard::Millis timeout = vboard::kDefaultWait);
// Logs the line `what` from this process at LOG_USER | LOG_INFO and waits until
// it has been captured: so has everything logged before it.
bool mark(const vboard::Syslog &log, const std::string &what);
// Index of that line, -1 when it is not in the log.
long mark_index(const vboard::Syslog &log, const std::string &what);

}  // namespace kel_test
