// Sysfs attribute access shared by both daemons: every call opens its file,
// reads or writes once, closes it and returns 0 or a negated errno. The
// bottom layer: it knows nothing of queues, threads or the daemons' lifecycle.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest attribute content a reader takes in one read.
inline constexpr int KEL_SYS_SERV_READ_MAX = 32;
// The decimal write field: up to three characters, NUL filled.
inline constexpr int KEL_SYS_SERV_DEC_FIELD = 4;
// Longest attribute name kel_sys_serv_hwmon_path_find accepts.
inline constexpr size_t KEL_SYS_SERV_ATTR_NAME_MAX = 31;
// Size of the path fields of the PSU and fan tables.
inline constexpr size_t KEL_SYS_SERV_PATH_MAX = 64;

int kel_sys_serv_hex_read(const char *path, int32_t *value);
int kel_sys_serv_dec_read(const char *path, int32_t *value);
// Copies exactly the bytes read into buf (at least 32 bytes); adds no terminator.
int kel_sys_serv_char_read(const char *path, char *buf);
int kel_sys_serv_write(const char *path, int32_t value);
int kel_sys_serv_buf_write(const char *path, const void *buf, int32_t count);
// buf holds an attribute name on entry and "<dir>/<last hwmon entry>/<name>" on success.
// Returns the index of the chosen entry (2 or more), or a negated errno (-6 when the
// directory holds no entry); buf is untouched on failure.
int kel_sys_serv_hwmon_path_find(const char *dir, char *buf, size_t size);
// 0 when the path exists, 1 when it does not.
int kel_sys_serv_file_exist(const char *path);
