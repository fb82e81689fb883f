// ACPI GPE control and the acpid event loop shared by both daemons.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes of one command written to a GPE control file.
inline constexpr size_t KEL_GPE_CMD_SIZE = 10;
// Characters of an event line, without its newline.
inline constexpr size_t KEL_GPE_LINE_LEN = 37;
// Size of the line buffers: the 37 characters and a NUL.
inline constexpr size_t KEL_GPE_LINE_SIZE = 38;
// Value that disables a GPE without reporting a failure.
inline constexpr int32_t KEL_GPE_QUIET_DISABLE = 255;

// The dispatch step, called with the GPE disabled after each event. chunk is the
// event line as received: its 37 characters, NUL terminated. Return 0 to go on
// or a negative code to stop the loop.
typedef int (*kel_gpe_dispatch_fn)(const char *chunk, void *arg);

struct kel_gpe_listener {
    int32_t gpe;
    char line[KEL_GPE_LINE_SIZE];  // the expected event line
    int sock;
};

int kel_sys_serv_gpe_event_write(int32_t gpe, int32_t value);

// Connects to acpid and repeats enable, wait, disable, dispatch until a step fails.
// Returns that step's code: negative from a GPE write or the dispatch step, a
// positive errno from socket, connect or receive (ECONNRESET when acpid hangs up).
int kel_sys_serv_gpe_event_loop(int32_t gpe, kel_gpe_dispatch_fn dispatch, void *arg);
// The same, but a connection that acpid ends (a restart) does not stop it:
// after the receive's failure message one warning, "Lost ACPI socket for
// GPE%.2X, reconnecting", silent attempts 100 ms apart doubling to 2 s for as
// long as acpid is away, and the loop goes on with the GPE disabled and enabled
// again (once more a second later if no line came), so that an interrupt
// raised meanwhile is heard. The outage ends, "Reconnected ACPI socket for
// GPE%.2X", once a connection has stayed up: a line came on it or 3 s passed
// without an error; connections dropped sooner are part of the outage, and the
// wait between attempts keeps growing. A first connect that fails stops it.
int kel_sys_serv_gpe_event_serve(int32_t gpe, kel_gpe_dispatch_fn dispatch, void *arg);
