#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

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

std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

bool write_json(const std::string &path, const Report &r, const std::string &mode) {
    std::ofstream out(path);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    out << "{\n  \"tool\": \"kel-bench\",\n  \"mode\": " << quoted(mode)
        << ",\n  \"host\": " << quoted(host) << ",\n  \"time\": " << time(nullptr)
        << ",\n  \"figures\": [\n";
    for (size_t i = 0; i < r.figures().size(); i++) {
        const Figure &f = r.figures()[i];
        out << "    {\"key\": " << quoted(f.key) << ", \"label\": " << quoted(f.label)
            << ", \"unit\": " << quoted(f.unit) << ", \"measured\": " << json_number(f.measured)
            << ", \"floor\": " << json_number(f.floor)
            << ", \"ratio\": " << json_number(ratio_of(f))
            << ", \"noise\": " << json_number(f.noise)
            << ", \"gated\": " << (f.gated ? "true" : "false")
            << ", \"pass\": " << (f.pass ? "true" : "false") << ", \"note\": " << quoted(f.note)
            << "}" << (i + 1 < r.figures().size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"failures\": [";
    for (size_t i = 0; i < r.failures().size(); i++)
        out << (i ? ", " : "") << quoted(r.failures()[i]);
    out << "]\n}\n";
    return static_cast<bool>(out);
}

}  // namespace bench
