// The table, its JSON form, and the comparison with an earlier run.
#pragma once

#include <cstdio>
#include <string>

#include "bench.h"

namespace bench {

void print_table(FILE *out, const Report &r, const std::string &title);
bool write_json(const std::string &path, const Report &r, const std::string &mode);
// Prints how each figure moved since the earlier run; a figure is worse when
// it grew by more than its noise (either run's, or 1 % of the earlier value;
// 10 % for a figure measured once; 64 kB for memory).
// False when the file cannot be read.
bool compare(FILE *out, const Report &r, const std::string &path);

}  // namespace bench
