#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

namespace bench {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double spread(const std::vector<double> &v) {
    if (v.empty()) return 0;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

Figure &Report::add(const std::string &key, const std::string &label, const std::string &unit,
                    const std::vector<double> &windows, double floor) {
    Figure f;
    f.key = key;
    f.label = label;
    f.unit = unit;
    f.measured = median(windows);
    f.noise = spread(windows);
    f.floor = floor;
    figures_.push_back(f);
    return figures_.back();
}

namespace {

double ratio_of(const Figure &f) {
    return f.floor > 0 ? f.measured / f.floor : NAN;
}

std::string number(double v) {
    if (std::isnan(v)) return "-";
    char buf[32];
    double a = std::fabs(v);
    if (a != 0 && a < 0.01)
        snprintf(buf, sizeof buf, "%.4f", v);
    else if (a < 10)
        snprintf(buf, sizeof buf, "%.2f", v);
    else if (a < 1000)
        snprintf(buf, sizeof buf, "%.1f", v);
    else
        snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

std::string with_unit(double v, const std::string &unit) {
    return std::isnan(v) ? "-" : number(v) + (unit.empty() ? "" : " " + unit);
}

std::string state_of(const Figure &f) {
    size_t slash = f.key.find('/');
    return slash == std::string::npos ? "" : f.key.substr(0, slash);
}

}  // namespace

void print_table(FILE *out, const Report &r, const std::string &title) {
    fprintf(out, "%s\n\n", title.c_str());
    fprintf(out, "%-5s %-52s %14s %14s %7s %9s  %s\n", "state", "figure", "measured", "floor",
            "ratio", "noise", "");
    for (const Figure &f : r.figures()) {
        std::string flag = f.gated ? (f.pass ? "gated: ok" : "GATED: OFF FLOOR") : "";
        std::string note = f.note.empty() ? flag : flag.empty() ? f.note : flag + "; " + f.note;
        fprintf(out, "%-5s %-52s %14s %14s %7s %9s  %s\n", state_of(f).c_str(), f.label.c_str(),
                with_unit(f.measured, f.unit).c_str(),
                f.floor < 0 ? "-" : with_unit(f.floor, f.unit).c_str(), number(ratio_of(f)).c_str(),
                number(f.noise).c_str(), note.c_str());
    }
    for (const std::string &why : r.failures()) fprintf(out, "FAILED: %s\n", why.c_str());
}

namespace {

// NaN and infinity have no JSON form: null, as --compare reads it back.
nlohmann::ordered_json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json figure_json(const Figure &f) {
    return {{"key", f.key},
            {"label", f.label},
            {"unit", f.unit},
            {"measured", number_or_null(f.measured)},
            {"floor", number_or_null(f.floor)},
            {"ratio", number_or_null(ratio_of(f))},
            {"noise", number_or_null(f.noise)},
            {"gated", f.gated},
            {"pass", f.pass},
            {"note", f.note}};
}

}  // namespace

bool write_json(const std::string &path, const Report &r, const std::string &mode) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    nlohmann::ordered_json doc = {{"tool", "kel-bench"},
                                  {"mode", mode},
                                  {"host", host},
                                  {"time", static_cast<int64_t>(time(nullptr))},
                                  {"figures", nlohmann::ordered_json::array()},
                                  {"failures", r.failures()}};
    for (const Figure &f : r.figures()) doc["figures"].push_back(figure_json(f));
    std::ofstream out(path);
    // A byte that is not UTF-8 (a library's name in a note) becomes U+FFFD.
    out << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return static_cast<bool>(out);
}

}  // namespace bench
