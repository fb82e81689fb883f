// Files a daemon publishes for other programs (under /run): each is replaced
// whole, so that a reader sees the previous content or the new one, never a
// mix. No allocation: the paths are built in fixed buffers.
#pragma once

#include <stddef.h>

// Makes dir (mode 0755) unless it is there already; 0 or a negated errno.
int kel_publish_dir(const char *dir);

// Replaces dir/name with the len bytes of content, mode 0644: written to a
// hidden temporary file of the same directory, then renamed over dir/name.
// No fsync: the files are rewritten within seconds and live on a tmpfs.
// 0, -ENAMETOOLONG when a path does not fit its buffer, or the failed call's
// negated errno (the temporary file is removed then).
int kel_publish_file(const char *dir, const char *name, const char *content, size_t len);

// kel_publish_file, and where dir has gone (a runtime directory removed under
// a running daemon), dir made again and the file written into it.
int kel_publish(const char *dir, const char *name, const char *content, size_t len);
