// The transceiver part of each rendering, for panel_render.cc, panel_json.cc
// and panel_prom.cc.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "kel_status/panel.h"

namespace kel_status {

// The transceiver table, at most 80 columns, after the port lines.
void render_transceivers(const Transceivers &t, bool colour, std::string &out);

// The "transceivers" member of --json.
nlohmann::ordered_json transceivers_json(const Transceivers &t);

// The kel_xcvr_ families of --prometheus.
void transceiver_metrics(const Transceivers &t, std::string &out);

}  // namespace kel_status
