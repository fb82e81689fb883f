// The table, its JSON form, and the comparison with an earlier run.
#pragma once

#include <cstdio>
#include <string>

#include "bench.h"

namespace bench {

void print_table(FILE *out, const Report &r, const std::string &title);
bool write_json(const std::string &path, const Report &r, const std::string &mode);
// Prints how each figure moved since the earlier run at `path`; a figure is
// worse when it grew by more than its noise (allowed_growth, noise.h). `mode`
// is this run's ("quick", "full", "long"). False when the file cannot be read.
bool compare(FILE *out, const Report &r, const std::string &mode, const std::string &path);

}  // namespace bench
