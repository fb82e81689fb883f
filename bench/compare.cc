// --compare: this run against an earlier run's JSON, figure by figure.
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "noise.h"
#include "report.h"

namespace bench {

namespace {

using nlohmann::json;

// A number of the earlier run; null (NaN or infinity when written) or absent is NaN.
double number(const json &figure, const char *name) {
    // A value of another type, such as a string, also gives NaN instead of an exception from get.
    auto it = figure.find(name);
    return it != figure.end() && it->is_number() ? it->get<double>() : NAN;
}

struct EarlierRun {
    std::string mode;  // "full" when it does not say
    std::map<std::string, Earlier> figures;
};

std::optional<EarlierRun> read_earlier(const std::string &path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is not an object, so a
    // truncated file ends in nullopt below.
    json doc = json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("figures") || !doc["figures"].is_array())
        return std::nullopt;
    EarlierRun run;
    run.mode =
        doc.contains("mode") && doc["mode"].is_string() ? doc["mode"].get<std::string>() : "full";
    for (const json &f : doc["figures"]) {
        // An entry without a usable key is skipped and the rest still count; if a key occurs
        // twice, the later entry wins.
        if (!f.is_object() || !f.contains("key") || !f["key"].is_string()) continue;
        run.figures[f["key"].get<std::string>()] = {number(f, "measured"), number(f, "floor"),
                                                    number(f, "noise")};
    }
    return run;
}

}  // namespace

// False means only that the earlier file could not be used, and then nothing has been printed.
// Worse figures still return true; their number is in the last line of the text.
bool compare(FILE *out, const Report &r, const std::string &mode, const std::string &path) {
    std::optional<EarlierRun> before = read_earlier(path);
    if (!before) return false;
    fprintf(out, "\nCompared with %s (ratio where there is a floor, else the value):\n",
            path.c_str());
    fprintf(out, "%-40s %12s %12s %10s  %s\n", "figure", "before", "now", "noise", "");
    int worse = 0;
    for (const Figure &f : r.figures()) {
        auto it = before->figures.find(f.key);
        // Only figures in both runs are compared; one that is new in this run gets no row.
        if (it == before->figures.end()) continue;
        const Earlier &e = it->second;
        double old_v = comparable(e.measured, e.floor), new_v = comparable(f.measured, f.floor);
        double noise = allowed_growth(f, mode, e, before->mode);
        // Growth is what counts as worse, so a drop never does. From 2 to 2.5 with 1.62 allowed is
        // no change, from 2 to 4 is worse. If either value is NaN the comparison is false and the
        // figure is not counted.
        bool got_worse = new_v - old_v > noise;
        worse += got_worse;
        fprintf(out, "%-40s %12.4g %12.4g %10.3g  %s\n", f.key.c_str(), old_v, new_v, noise,
                got_worse ? "WORSE" : "");
    }
    fprintf(out, "%d figure(s) worse than before by more than their noise\n", worse);
    return true;
}

}  // namespace bench
