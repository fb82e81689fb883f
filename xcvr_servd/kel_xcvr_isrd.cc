#include "kel_xcvr_isrd.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include "kel_sys_serv_common.h"
#include "kel_sys_serv_gpe.h"
#include "kel_sys_serv_log.h"
#include "kel_sys_serv_msq.h"
#include "kel_xcvr_polld.h"
#include "kel_xcvr_servd.h"

namespace {


// The half's pending interrupts: a 0 bit in irq_status means pending.
int pending_read(int first, uint32_t *pending) {
    uint32_t s = 0;
    for (int i = first; i < first + KEL_XCVR_HALF_PORTS; i++) {
        const xcvrirq_entry &row = xcvrirq_data[i];
        if (row.irq_status == nullptr) continue;
        int32_t value = 0;
        int ret = kel_sys_serv_hex_read(row.irq_status, &value);
        if (ret < 0) return ret;
        s |= (~static_cast<uint32_t>(value) & 0xff) << (row.port - 1);
    }
    *pending = s;
    return 0;
}

}  // namespace

int open_msq(const char *name, mqd_t *mqd) {
    return kel_sys_serv_msq_post_open(name, mqd);
}

int kel_xcvr_isr(uint32_t bmap, const char *msq_name, mqd_t mqd) {
    kel_xcvr_msg msg = {};
    msg.type = MSG_INTR;
    msg.bmap = bmap;
    return kel_sys_serv_msq_send(mqd, msq_name, &msg, sizeof(msg));
}

int kel_xcvr_isrd_dispatch(const char *chunk, void *arg) {
    const kel_xcvr_isrd_ctx *ctx = static_cast<const kel_xcvr_isrd_ctx *>(arg);
    uint32_t pending = 0;
    int ret = pending_read(ctx->first, &pending);
    if (ret < 0) return ret;
    if (pending == 0) {
        syslog(KEL_LOG_WARN, "Receive unknown interrupt from port%d - port%d (%s)\n", ctx->first + 1,
               ctx->first + KEL_XCVR_HALF_PORTS, chunk);
        return 0;
    }
    // Masked until the main thread has handled the ports.
    if ((ret = kel_xcvr_data_update(XCVR_INTR_MSK, pending, 0)) < 0) return ret;
    kel_xcvr_bmap_to_num(pending);
    syslog(KEL_LOG_DEBUG, "Interrupt port %s arrivals.\n", kel_xcvr_bmap_to_num_str);
    xcvrirq_data[ctx->first].isr(pending, xcvrirq_data[0].msq_name, ctx->mqd);
    return 0;
}

void *kel_xcvr_isrd(void *arg) {
    const xcvrirq_entry *row = static_cast<const xcvrirq_entry *>(arg);
    kel_xcvr_isrd_ctx ctx = {};
    ctx.first = row->port <= KEL_XCVR_HALF_PORTS ? 0 : KEL_XCVR_HALF_PORTS;
    ctx.gpe = ctx.first == 0 ? KEL_XCVR_GPE_LOW : KEL_XCVR_GPE_HIGH;
    ctx.mqd = static_cast<mqd_t>(-1);
    if (open_msq(xcvrirq_data[0].msq_name, &ctx.mqd) == 0) {
        kel_sys_serv_gpe_event_serve(ctx.gpe, kel_xcvr_isrd_dispatch, &ctx);
        mq_close(ctx.mqd);
    }
    syslog(KEL_LOG_WARN, "Quit thread from %s function (port%d - port%d)\n", "kel_xcvr_isrd",
           ctx.first + 1, ctx.first + KEL_XCVR_HALF_PORTS);
    return nullptr;
}
