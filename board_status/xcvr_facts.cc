/*
 * Turns stored transceiver data into the forms the renderings share: raw bytes, words, names, dBm,
 * and a flag split from its lane. The functions keep no state and can be called in any order.
 * Where there is no answer, state_words() gives nullptr and dbm() and data_time() an unset value,
 * which the caller must test for.
 */
#include "xcvr_facts.h"

#include <math.h>
#include <stdio.h>

namespace kel_status {

std::string unescape_module_text(const std::string &s) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The pair is tested first and consumed whole, so an escaped backslash followed by x41
        // stays the text \x41 and does not become the letter A. An escape cut short, such as \x4
        // at the end, passes unchanged.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 &&
                   hex(s[i + 3]) >= 0) {
            out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// port_of() rejects the whole file on nullptr, so a new state has to be added here as well as to
// kStates in xcvr_prom.cc.
const char *state_words(const std::string &state) {
    if (state == "empty") return "empty";
    if (state == "not_ready") return "not ready";
    if (state == "set_up") return "set up";
    if (state == "setup_failed") return "set-up failed";
    if (state == "left_masked") return "left masked";
    return nullptr;
}

std::string identifier_name(int identifier) {
    switch (identifier) {
        case 0x0c:
            return "QSFP";
        case 0x0d:
            return "QSFP+";
        case 0x11:
            return "QSFP28";
    }
    char buf[8];
    snprintf(buf, sizeof(buf), "0x%02x", identifier & 0xff);
    return buf;
}

std::optional<double> dbm(double watts) {
    // Written as a negation so that NaN is refused along with zero and negative power. 0.001 W
    // gives 0 dBm.
    if (!(watts > 0)) return std::nullopt;
    return 10.0 * log10(watts * 1000.0);
}

std::pair<std::string, int> flag_and_lane(const std::string &name) {
    bool lane = name.size() > 4 && (name.rfind("rx", 0) == 0 || name.rfind("tx", 0) == 0) &&
                name[2] >= '1' && name[2] <= '4' && name[3] == '_';
    if (!lane) return {name, 0};
    return {name.substr(0, 2) + name.substr(3), name[2] - '0'};
}

std::optional<double> data_time(const XcvrPort &p) {
    if (!p.monitors) return std::nullopt;
    return p.monitors->read_at;
}

}  // namespace kel_status
