#include "kel_irq_sys_events_json.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

#include "kel_serv_msg.h"

const char *const kel_irq_sys_events_src_names[KEL_IRQ_SYS_EVENTS_SRC_NUM] = {
    KEL_SERV_SRC_VRHOT, KEL_SERV_SRC_CPU_TEMP, KEL_SERV_SRC_SYS_TEMP, KEL_SERV_SRC_PS1,
    KEL_SERV_SRC_PS2,   KEL_SERV_SRC_USB,      KEL_SERV_SRC_PCIE,     KEL_SERV_SRC_FAN};

namespace {

const char *const kPsuEventNames[KEL_PSU_EV_NUM] = {"plugged", "pulled",     "power_lost",
                                                    "power_back", "fault", "fault_cleared"};
const char *const kTrayEventNames[KEL_TRAY_EV_NUM] = {"plugged", "pulled", "fault"};

// Appends to a fixed buffer; once something did not fit, every later append
// is refused and the whole result is -ENOSPC.
class text_out {
  public:
    text_out(char *buf, size_t size) : buf_(buf), size_(size) {}

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        if (len_ < 0) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, size_ - static_cast<size_t>(len_), fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size_ - static_cast<size_t>(len_))
            len_ = -ENOSPC;
        else
            len_ += n;
    }
    int result() const { return len_; }

  private:
    char *buf_;
    size_t size_;
    int len_ = 0;
};

// "count": N, "last_seconds": S, "last_nanoseconds": NS; the times null while
// nothing was counted.
void count_add(text_out &out, const kel_event_count &c) {
    if (c.count == 0) {
        out.add("\"count\": 0, \"last_seconds\": null, \"last_nanoseconds\": null");
        return;
    }
    out.add("\"count\": %" PRIu64 ", \"last_seconds\": %" PRId64 ", \"last_nanoseconds\": %" PRId32,
            c.count, c.last_sec, c.last_nsec);
}

void interrupts_add(text_out &out, const kel_irq_sys_event_counts &counts) {
    out.add("  \"interrupts\": [\n");
    for (int i = 0; i < KEL_IRQ_SYS_EVENTS_SRC_NUM; i++) {
        const kel_event_count &c = counts.irq[i];
        out.add("    {\"source\": \"%s\", ", kel_irq_sys_events_src_names[i]);
        count_add(out, c);
        out.add("}%s\n", i + 1 < KEL_IRQ_SYS_EVENTS_SRC_NUM ? "," : "");
    }
    out.add("  ],\n");
}

// One unit (a PSU or a tray) a line per event: {"psu": 1, "events": {...}}.
void unit_add(text_out &out, const char *key, int number, const kel_event_count *events,
              const char *const *names, int count, bool last) {
    out.add("    {\"%s\": %d, \"events\": {\n", key, number);
    for (int e = 0; e < count; e++) {
        out.add("      \"%s\": {", names[e]);
        count_add(out, events[e]);
        out.add("}%s\n", e + 1 == count ? "" : ",");
    }
    out.add("    }}%s\n", last ? "" : ",");
}

}  // namespace

int kel_irq_sys_events_format(const kel_irq_sys_event_counts &counts,
                              const kel_irq_sys_event_origin &origin, char *buf, size_t size) {
    text_out out(buf, size);
    out.add("{\n  \"schema\": 1,\n  \"daemon\": \"kel_irq_sysd\",\n  \"pid\": %ld,\n",
            static_cast<long>(origin.pid));
    out.add("  \"start_seconds\": %" PRId64 ",\n  \"start_nanoseconds\": %" PRId32 ",\n",
            origin.start_sec, origin.start_nsec);
    interrupts_add(out, counts);
    out.add("  \"psus\": [\n");
    for (int i = 0; i < KEL_PSU_NUM; i++)
        unit_add(out, "psu", i + 1, counts.psu[i], kPsuEventNames, KEL_PSU_EV_NUM,
                 i + 1 == KEL_PSU_NUM);
    out.add("  ],\n  \"fan_trays\": [\n");
    for (int m = 0; m < KEL_FAN_TRAY_NUM; m++)
        unit_add(out, "tray", m + 1, counts.tray[m], kTrayEventNames, KEL_TRAY_EV_NUM,
                 m + 1 == KEL_FAN_TRAY_NUM);
    out.add("  ]\n}\n");
    return out.result();
}
