// What the handler fuzz targets share: the check that they run inside the
// test sandbox, and the board's attribute files as plain tmpfs files.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Exits unless /sys/bus, /dev, /run and /etc/init.d are tmpfs shadows: the
// handlers write the board's fixed paths and may start /etc/init.d/fan-ctrld.
void fuzz_board_require_sandbox(const char *target);
// Creates or rewrites path (parents too) with text; only on a tmpfs. Exits on failure.
void fuzz_board_put(const char *path, const char *text);
// fuzz_board_put, skipped while the file holds text already (up to 31 characters).
void fuzz_board_update(const char *path, const char *text);
// fuzz_board_update with "%x\n" or "%d\n" of value.
void fuzz_board_put_hex(const char *path, uint32_t value);
void fuzz_board_put_dec(const char *path, int32_t value);
// A script that does nothing, at path (a tmpfs file of the shadow, never the host's).
void fuzz_board_script(const char *path);
// Creates the queue the service opens. Exits on failure.
void fuzz_board_queue(const char *name, long msgsize);
