// The daemons' syslog priorities (facility user, as every message is) and the
// one expression that logs a failure and hands its error on.
#pragma once

#include <string.h>
#include <syslog.h>

inline constexpr int KEL_LOG_ERR = LOG_USER | LOG_ERR;
inline constexpr int KEL_LOG_WARN = LOG_USER | LOG_WARNING;
inline constexpr int KEL_LOG_DEBUG = LOG_USER | LOG_DEBUG;

// Logs fmt at prio with the text of err as the last "%s" and yields -err:
//     return kel_log_errno(KEL_LOG_WARN, errno, "Failed to open %s (%s)\n", path);
// err is read once, before anything else runs, so errno may be passed as it
// is; syslog's own format attribute checks fmt against the arguments.
#define kel_log_errno(prio, err, fmt, ...)                                    \
    __extension__({                                                           \
        const int kel_log_err_ = (err);                                       \
        syslog((prio), fmt, ##__VA_ARGS__, strerror(kel_log_err_));           \
        -kel_log_err_;                                                        \
    })
