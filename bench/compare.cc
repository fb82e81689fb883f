// --compare: the earlier run's JSON, read back with a parser just large
// enough for what write_json writes (any valid JSON, no more).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "report.h"

namespace bench {

namespace {

struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    const Json *get(const std::string &k) const {
        auto it = fields.find(k);
        return it == fields.end() ? nullptr : &it->second;
    }
};

class Parser {
  public:
    explicit Parser(const std::string &s) : s_(s) {}
    std::optional<Json> document() {
        std::optional<Json> v = value();
        skip();
        if (!v || i_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    void skip() {
        while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) i_++;
    }
    bool eat(char c) {
        skip();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    bool word(const char *w, Json::Kind kind, bool b, Json &out) {
        size_t n = strlen(w);
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        out.kind = kind;
        out.boolean = b;
        return true;
    }
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c == '\\' && i_ < s_.size()) {
                char e = s_[i_++];
                if (e == 'n')
                    c = '\n';
                else if (e == 't')
                    c = '\t';
                else if (e == 'u' && i_ + 4 <= s_.size()) {
                    c = static_cast<char>(strtol(s_.substr(i_, 4).c_str(), nullptr, 16));
                    i_ += 4;
                } else
                    c = e;
            }
            out += c;
        }
        if (i_ >= s_.size()) return std::nullopt;
        i_++;
        return out;
    }
    std::optional<Json> array() {
        Json a;
        a.kind = Json::kArray;
        if (eat(']')) return a;
        do {
            std::optional<Json> v = value();
            if (!v) return std::nullopt;
            a.items.push_back(*v);
        } while (eat(','));
        if (!eat(']')) return std::nullopt;
        return a;
    }
    std::optional<Json> object() {
        Json o;
        o.kind = Json::kObject;
        if (eat('}')) return o;
        do {
            skip();
            std::optional<std::string> k = string();
            if (!k || !eat(':')) return std::nullopt;
            std::optional<Json> v = value();
            if (!v) return std::nullopt;
            o.fields[*k] = *v;
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
        return o;
    }
    std::optional<Json> value() {
        skip();
        if (i_ >= s_.size()) return std::nullopt;
        char c = s_[i_];
        Json v;
        if (c == '{') return ++i_, object();
        if (c == '[') return ++i_, array();
        if (c == '"') {
            std::optional<std::string> t = string();
            if (!t) return std::nullopt;
            v.kind = Json::kString;
            v.text = *t;
            return v;
        }
        if (word("null", Json::kNull, false, v) || word("true", Json::kBool, true, v) ||
            word("false", Json::kBool, false, v))
            return v;
        const char *start = s_.c_str() + i_;
        char *end = nullptr;
        v.number = strtod(start, &end);
        if (end == start) return std::nullopt;
        i_ += static_cast<size_t>(end - start);
        v.kind = Json::kNumber;
        return v;
    }

    const std::string &s_;
    size_t i_ = 0;
};

double num(const Json &f, const char *k) {
    const Json *v = f.get(k);
    return v != nullptr && v->kind == Json::kNumber ? v->number : NAN;
}

struct Earlier {
    double measured, floor, noise;
};

// Held to its floor, a figure moves by its ratio, which another machine's
// speed changes less; else by its value.
double comparable(double measured, double floor) {
    return floor > 0 ? measured / floor : measured;
}

}  // namespace

bool compare(FILE *out, const Report &r, const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::optional<Json> doc = in ? Parser(text.str()).document() : std::nullopt;
    const Json *figs = doc ? doc->get("figures") : nullptr;
    if (figs == nullptr || figs->kind != Json::kArray) return false;
    std::map<std::string, Earlier> before;
    for (const Json &f : figs->items)
        if (const Json *k = f.get("key"); k != nullptr && k->kind == Json::kString)
            before[k->text] = {num(f, "measured"), num(f, "floor"), num(f, "noise")};
    fprintf(out, "\nCompared with %s (ratio where there is a floor, else the value):\n",
            path.c_str());
    fprintf(out, "%-40s %12s %12s %10s  %s\n", "figure", "before", "now", "noise", "");
    int worse = 0;
    for (const Figure &f : r.figures()) {
        auto it = before.find(f.key);
        if (it == before.end()) continue;
        const Earlier &e = it->second;
        double old_v = comparable(e.measured, e.floor), new_v = comparable(f.measured, f.floor);
        double scale = f.floor > 0 ? f.floor : 1, old_scale = e.floor > 0 ? e.floor : 1;
        double now_noise = std::isnan(f.noise) ? 0 : f.noise / scale;
        double old_noise = std::isnan(e.noise) ? 0 : e.noise / old_scale;
        // A figure measured once has no noise of its own: 10 %. Memory moves by
        // what one page fault maps around it (64 kB) from run to run.
        double least = std::isnan(f.noise) ? 0.10 : 0.01;
        double pages = f.unit == "kB" ? 64 / scale : 0;
        double noise = std::max({now_noise, old_noise, least * std::fabs(old_v), pages});
        bool got_worse = new_v - old_v > noise;
        worse += got_worse;
        fprintf(out, "%-40s %12.4g %12.4g %10.3g  %s\n", f.key.c_str(), old_v, new_v, noise,
                got_worse ? "WORSE" : "");
    }
    fprintf(out, "%d figure(s) worse than before by more than their noise\n", worse);
    return true;
}

}  // namespace bench
