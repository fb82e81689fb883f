// The per-port record behind the published file: what was read last, when,
// and what went wrong. Main thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kel_xcvr_diag.h"
#include "kel_xcvr_servd.h"
#include "kel_xcvr_sff8636.h"

enum class kel_xcvr_port_state : uint8_t { empty, not_ready, set_up, setup_failed, left_masked };

struct kel_xcvr_port_data {
    kel_xcvr_port_state state;
    kel_xcvr_setup_result setup;
    bool inventory_due;
    bool have_inventory, have_thresholds, have_monitors;
    bool cc_base_ok, cc_ext_ok;
    bool stale;
    bool warned;       // a warning of this outage was logged
    bool page_unsure;  // page 00h could not be selected again after the thresholds
    int fail_run;      // failed reads in a row
    int64_t next_ns;   // next slot, CLOCK_MONOTONIC
    double inventory_at, thresholds_at, monitors_at;  // CLOCK_REALTIME seconds
    uint8_t id[XCVR_ID_LEN];
    uint8_t inv[XCVR_INV_LEN];
    uint8_t thr[XCVR_THR_LEN];
    uint8_t diag[XCVR_DIAG_LEN];
    uint32_t flag_count[XCVR_FLAGS];
    uint32_t read_errors;
    int last_errno;          // positive
    uint8_t last_error_byte;
    const char *last_error_what;  // "inventory", "thresholds", "diagnostics"
    double last_error_at;
};

struct kel_xcvr_publish_info {
    long pid;
    double started_at;
};

extern kel_xcvr_port_data kel_xcvr_ports[XCVRIRQ_DATA_NUM];

// Renders the file into buf; the length, or 0 when it does not fit.
size_t kel_xcvr_diag_render(const kel_xcvr_publish_info &info, double now, char *buf,
                            size_t size);
