// Inventory, thresholds and diagnostics of the set-up modules, read by the
// main thread between messages and published in one file for other programs.
//
// Each set-up port has a fixed slot in a 10 s cycle: port p at
// anchor + (p - 1) * 10 s / 32 + n * 10 s, the anchor taken once at start-up,
// so that the reads are spread over the cycle and the schedule never drifts.
// A port's first slot comes at least 5 s after its set-up: the module has just
// been switched to its power mode. Then, once per set-up, the inventory (lower
// bytes 0-2, upper page 00h 128-223) and, for a paged module that monitors,
// the thresholds (page 03h 128-199, then page 00h selected again); at every
// slot the latched flags and monitors (bytes 3-57), for a module that monitors.
// Only ports set up, not left masked and not masked for a message in flight
// are read; no port line is written here. A failed read marks the port's data
// stale and is retried at the next slot; nothing else happens to the port.
#pragma once

#include <stdint.h>

inline constexpr int64_t KEL_XCVR_DIAG_PERIOD_NS = 10'000'000'000;
inline constexpr int64_t KEL_XCVR_DIAG_SETTLE_NS = 5'000'000'000;
inline constexpr int64_t KEL_XCVR_DIAG_NONE = INT64_MAX;
inline constexpr char KEL_XCVR_PUBLISH_DIR[] = "/run/kel_xcvr_servd";
inline constexpr char KEL_XCVR_PUBLISH_NAME[] = "transceivers.json";

// How the main thread's last set-up of a port ended.
enum class kel_xcvr_setup_result : uint8_t { none, done, not_ready, failed };

// Start-up step: the anchor, the wake-up descriptor, the runtime directory and
// the first file. A directory or file that cannot be made is logged once per
// outage; each later write tries again. 0 or a negated errno.
int kel_xcvr_diag_init();
// The descriptor the main loop waits on beside the queue, -1 when none.
int kel_xcvr_diag_wake_fd();
// Any thread: a cage's presence changed; the main loop looks again.
void kel_xcvr_diag_wake();

// Main thread only, from here on.
void kel_xcvr_diag_setup_result(int row, kel_xcvr_setup_result result);
// The port states from the caches; publishes when one changed. Called after
// every message and every wake-up.
void kel_xcvr_diag_sync();
// CLOCK_MONOTONIC nanoseconds of the next read, KEL_XCVR_DIAG_NONE if none.
int64_t kel_xcvr_diag_next_due();
// Runs the read that is due at now (one port); publishes at the end of a
// cycle. Returns the ports whose initialisation complete flag (byte 6 bit 0)
// the read took away: their interrupt, to be handled as a message would be.
uint32_t kel_xcvr_diag_run(int64_t now);
// CLOCK_MONOTONIC in nanoseconds.
int64_t kel_xcvr_diag_now();
