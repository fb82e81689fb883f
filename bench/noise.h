// How far a figure may grow from one run to the next before --compare calls
// it worse: more than the noise either run measured inside itself, more than
// what repeated runs of an unchanged build showed for its kind, and more than
// the least change its kind can show.
#pragma once

#include <string>

#include "bench.h"

namespace bench {

// A figure of the earlier run, as its JSON holds it (NaN where it holds null).
struct Earlier {
    double measured, floor, noise;
};

// Held to its floor, a figure moves by its ratio, which another machine's
// speed changes less; else by its value.
double comparable(double measured, double floor);

// The growth of comparable() that is still noise, for figure `now` of a run in
// mode `now_mode` against `before` of a run in `before_mode` ("quick", "full"
// or "long").
double allowed_growth(const Figure &now, const std::string &now_mode, const Earlier &before,
                      const std::string &before_mode);

}  // namespace bench
