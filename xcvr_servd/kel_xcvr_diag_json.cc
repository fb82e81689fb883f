// The published file: one JSON document, built in a fixed buffer.
// Its schema: kel-xcvr-servd-transceivers.schema.json beside this file.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kel_xcvr_diag_data.h"

namespace {

// Appends printf-style text to a buffer it does not own. The first piece that does not fit sets
// full_, and every later put does nothing, so callers write a whole document unchecked and look
// only at length() at the end.
class Out {
  public:
    Out(char *buf, size_t size) : buf_(buf), size_(size) {}
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full_) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length without the terminator, which needs a byte too: with 10
        // bytes left, 9 characters fit and 10 do not. This also keeps size_ - len_ above 0 after
        // each success.
        if (n < 0 || static_cast<size_t>(n) >= size_ - len_)
            full_ = true;
        else
            len_ += static_cast<size_t>(n);
    }
    // A number, or null for NaN.
    void num(double v) {
        if (isnan(v))
            put("null");
        else
            put("%.7g", v);
    }
    // A module string as its escaped text (printable ASCII, "\xHH", "\\"),
    // as a JSON string: each backslash doubled. The text has no quote (it is
    // "\x22" there) and no control character.
    void text(const uint8_t *field, size_t n) {
        // One byte can take four characters, as in \xHH, and j has room for each of them doubled.
        char t[4 * XCVR_TEXT_MAX + 1];
        char j[2 * sizeof(t)];
        kel_xcvr_text(field, n < XCVR_TEXT_MAX ? n : XCVR_TEXT_MAX, t, sizeof(t));
        size_t k = 0;
        for (const char *c = t; *c; c++) {
            // A byte 0x22 reaches this loop as \x22 and leaves it as \\x22, which a JSON parser
            // turns back into \x22.
            if (*c == '\\') j[k++] = '\\';
            j[k++] = *c;
        }
        j[k] = '\0';
        put("\"%s\"", j);
    }
    // 0 marks a document cut short, which publish() reports as ENOSPC instead of writing it.
    size_t length() const { return full_ ? 0 : len_; }

  private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool full_ = false;
};

// Indexed by the value of kel_xcvr_port_state, so the order must match the enum.
const char *const kStates[] = {"empty", "not_ready", "set_up", "setup_failed", "left_masked"};
const char *const kLevels[XCVR_LEVELS] = {"high_alarm", "low_alarm", "high_warning",
                                          "low_warning"};

// Byte n of page 00h.
uint8_t b(const kel_xcvr_port_data &d, int n) {
    // inv starts at byte 128, so byte 147 is inv[19]; n below 128 or above 223 would fall outside
    // it.
    return d.inv[n - 128];
}

// Like the other sections, writes null or an object and ends with a comma, since port() always
// puts more after it.
void inventory(Out &o, const kel_xcvr_port_data &d) {
    if (!d.have_inventory) {
        o.put("\"inventory\":null,");
        return;
    }
    o.put("\"inventory\":{\"read_at\":%.3f,\"identifier\":%u,\"revision_compliance\":%u,",
          d.inventory_at, d.id[0], d.id[1]);
    o.put("\"flat_memory\":%s,\"monitors\":%s,", kel_xcvr_flat_mem(d.id[2]) ? "true" : "false",
          kel_xcvr_monitors(d.inv) ? "true" : "false");
    o.put("\"extended_identifier\":%u,\"connector\":%u,\"compliance\":\"", b(d, 129), b(d, 130));
    for (int n = 131; n <= 138; n++) o.put("%02x", b(d, n));
    o.put("\",\"encoding\":%u,", b(d, 139));
    // 100 MBd units; 0xFF sends the reader to byte 222 (250 MBd units).
    unsigned rate = b(d, 140) == 0xff ? b(d, 222) * 250u : b(d, 140) * 100u;
    // The rate is in MBd by now: 0x67 in byte 140 gives 103 * 100 = 10300, while 0xFF there and
    // 0x67 in byte 222 give 103 * 250 = 25750.
    o.put("\"bit_rate_mbd\":%u,\"device_technology\":%u,\"vendor\":", rate, b(d, 147));
    o.text(&d.inv[148 - 128], 16);
    o.put(",\"vendor_oui\":\"%02x:%02x:%02x\",\"part_number\":", b(d, 165), b(d, 166), b(d, 167));
    o.text(&d.inv[168 - 128], 16);
    o.put(",\"revision\":");
    o.text(&d.inv[184 - 128], 2);
    // Bytes 186-187 hold the wavelength in 0.05 nm for an optical module
    // (transmitter technology below 1010b in byte 147), attenuation for copper.
    o.put(",\"wavelength_nm\":");
    // Bytes 0x42 and 0x68 make 0x4268, which is 17000 steps or 850 nm.
    if ((b(d, 147) >> 4) < 0x0a)
        o.num(((b(d, 186) << 8) | b(d, 187)) * 0.05);
    else
        o.put("null");
    o.put(",\"serial\":");
    o.text(&d.inv[196 - 128], 16);
    o.put(",\"date_code\":");
    o.text(&d.inv[212 - 128], 8);
    // Either check can be false here, because inventory_read sets have_inventory before it rejects
    // a bad code.
    o.put(",\"diagnostic_monitoring_type\":%u,\"cc_base_ok\":%s,\"cc_ext_ok\":%s},", b(d, 220),
          d.cc_base_ok ? "true" : "false", d.cc_ext_ok ? "true" : "false");
}

// With last set, this closes the enclosing section as well as its own object, so just the final
// call of a section passes true.
void levels(Out &o, const char *name, const double *v, bool last) {
    o.put("\"%s\":{", name);
    for (int l = 0; l < XCVR_LEVELS; l++) {
        o.put("\"%s\":", kLevels[l]);
        o.num(v[l]);
        o.put(l + 1 < XCVR_LEVELS ? "," : "}");
    }
    o.put(last ? "}," : ",");
}

void thresholds(Out &o, const kel_xcvr_port_data &d) {
    if (!d.have_thresholds) {
        o.put("\"thresholds\":null,");
        return;
    }
    kel_xcvr_thresholds t;
    // The record keeps the raw bytes, so the conversion to units is done again at each rendering.
    kel_xcvr_thresholds_decode(d.thr, &t);
    o.put("\"thresholds\":{\"read_at\":%.3f,", d.thresholds_at);
    levels(o, "temperature_celsius", t.temperature_c, false);
    levels(o, "supply_voltage_volts", t.supply_v, false);
    levels(o, "rx_power_watts", t.rx_power_w, false);
    levels(o, "tx_bias_amperes", t.tx_bias_a, false);
    levels(o, "tx_power_watts", t.tx_power_w, true);
}

void lanes(Out &o, const char *name, const double *v, bool last) {
    o.put("\"%s\":[", name);
    for (int l = 0; l < XCVR_LANES; l++) {
        o.num(v[l]);
        o.put(l + 1 < XCVR_LANES ? "," : "]");
    }
    o.put(last ? "}," : ",");
}

void monitors(Out &o, const kel_xcvr_port_data &d) {
    if (!d.have_monitors) {
        o.put("\"monitors\":null,");
        return;
    }
    kel_xcvr_monitor_values m;
    kel_xcvr_monitors_decode(d.diag, true, &m);
    o.put("\"monitors\":{\"read_at\":%.3f,\"temperature_celsius\":", d.monitors_at);
    o.num(m.temperature_c);
    o.put(",\"supply_voltage_volts\":");
    o.num(m.supply_v);
    o.put(",");
    lanes(o, "rx_power_watts", m.rx_power_w, false);
    lanes(o, "tx_bias_amperes", m.tx_bias_a, false);
    lanes(o, "tx_power_watts", m.tx_power_w, true);
}

// The flags of the last read, and how often each was raised in all reads
// since the set-up; only named flags, only counts above 0.
void flags(Out &o, const kel_xcvr_port_data &d) {
    o.put("\"flags_raised\":[");
    bool first = true;
    for (int f = 0; d.have_monitors && f < XCVR_FLAGS; f++) {
        const char *name = kel_xcvr_flag_name(f);
        // Flag f is bit f % 8 of byte f / 8: flag 19 is bit 3 of diag[2], which is register 5.
        if (name == nullptr || ((d.diag[f / 8] >> (f % 8)) & 1) == 0) continue;
        o.put("%s\"%s\"", first ? "" : ",", name);
        first = false;
    }
    o.put("],\"flag_counts\":{");
    first = true;
    // Not tied to have_monitors: monitors_read counts the flags it got even when the read failed
    // further on.
    for (int f = 0; f < XCVR_FLAGS; f++) {
        const char *name = kel_xcvr_flag_name(f);
        if (name == nullptr || d.flag_count[f] == 0) continue;
        o.put("%s\"%s\":%u", first ? "" : ",", name, d.flag_count[f]);
        first = false;
    }
    o.put("},");
}

void port(Out &o, int row) {
    const kel_xcvr_port_data &d = kel_xcvr_ports[row];
    o.put("{\"port\":%d,\"state\":\"%s\",", xcvrirq_data[row].port,
          kStates[static_cast<int>(d.state)]);
    inventory(o, d);
    thresholds(o, d);
    monitors(o, d);
    flags(o, d);
    o.put("\"stale\":%s,\"read_errors\":%u,\"last_error\":", d.stale ? "true" : "false",
          d.read_errors);
    // Null until the first failed read since the record was cleared. A later good read resets
    // stale but leaves this error in place.
    if (d.last_error_what == nullptr)
        o.put("null");
    else
        o.put("{\"at\":%.3f,\"what\":\"%s\",\"byte\":%u,\"error\":\"%s\"}", d.last_error_at,
              d.last_error_what, d.last_error_byte, strerror(d.last_errno));
    o.put("}");
}

}  // namespace

size_t kel_xcvr_diag_render(const kel_xcvr_publish_info &info, double now, char *buf,
                            size_t size) {
    Out o(buf, size);
    o.put("{\"schema\":1,\"pid\":%ld,\"started_at\":%.3f,\"written_at\":%.3f,", info.pid,
          info.started_at, now);
    o.put("\"interval_seconds\":%lld,\"ports\":[",
          static_cast<long long>(KEL_XCVR_DIAG_PERIOD_NS / 1'000'000'000));
    for (int row = 0; row < XCVRIRQ_DATA_NUM; row++) {
        port(o, row);
        o.put(row + 1 < XCVRIRQ_DATA_NUM ? "," : "]}\n");
    }
    return o.length();
}
