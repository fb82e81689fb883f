// How the panel's reads are made, shared by the files that read: each opens,
// reads once and closes.
#pragma once

#include <stddef.h>

#include <string>

#include "kel_status/panel.h"

namespace kel_status {

inline constexpr size_t kReadMax = 64;  // bytes of an attribute

// Marks v unreadable for the errno err: the panel's words for it, and its reason.
void fail_errno(Value &v, int err);

// Up to max bytes of the file, trailing newlines and NULs removed.
Value read_text(const std::string &path, size_t max = kReadMax);

// A decimal attribute.
Value read_dec(const std::string &path);

// Marks v as a file that is not of its documented form; what is wrong in words.
inline void fail_malformed(Value &v, const std::string &what) {
    v.error = "malformed: " + what;
    v.reason = Reason::kMalformed;
}

}  // namespace kel_status

namespace kel_status {

// Where kel_irq_sysd publishes its counts of the board's events.
inline constexpr char kEventsFile[] = "/run/kel_irq_sysd/events.json";

}  // namespace kel_status
