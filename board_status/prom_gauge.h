// One metric family of the Prometheus text format, for panel_prom.cc and
// xcvr_prom.cc.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel_status/panel.h"
#include "text_escape.h"

namespace kel_status {

using Labels = std::vector<std::pair<const char *, std::string>>;

// One gauge (or counter); its HELP and TYPE lines come with its first sample,
// so that a metric with no readable value leaves no empty family behind.
class Gauge {
  public:
    Gauge(std::string &out, const char *name, const char *help, const char *type = "gauge")
        : out_(out), name_(name), help_(help), type_(type) {}
    // labels: {name, value} pairs; a value is board text of at most kBoardTextMax
    // bytes, except a path, which may be kPathTextMax.
    void add(std::initializer_list<std::pair<const char *, std::string>> labels, long value) {
        add(Labels(labels), std::to_string(value));
    }
    // value: a number already in the format's form ("0.8", "1736025000.25").
    void add(std::initializer_list<std::pair<const char *, std::string>> labels,
             const std::string &value) {
        add(Labels(labels), value);
    }
    void add(const Labels &labels, const std::string &value) {
        if (!started_)
            out_ += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n";
        started_ = true;
        std::string set;
        for (const auto &[k, v] : labels)
            set += (set.empty() ? "" : ",") + std::string(k) + "=\"" +
                   label_value(v, std::string_view(k) == "path" ? kPathTextMax : kBoardTextMax) +
                   "\"";
        out_ += name_ + (set.empty() ? "" : "{" + set + "}") + " " + value + "\n";
    }
    void add(std::initializer_list<std::pair<const char *, std::string>> labels, const Value &v) {
        if (v.ok() && v.number) add(labels, *v.number);
    }
    void add(std::initializer_list<std::pair<const char *, std::string>> labels,
             const std::optional<bool> &b) {
        if (b) add(labels, *b ? 1 : 0);
    }

  private:
    std::string &out_;
    std::string name_, help_, type_;
    bool started_ = false;
};

}  // namespace kel_status
