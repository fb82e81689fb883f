#!/usr/bin/env bash
# The demo inside vboard-sandbox: serves the board, puts the daemons' init
# scripts where a switch has them, starts the screen and plays the tour (or
# takes commands). Set up by scripts/demo.sh through KEL_DEMO_* variables.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/tour.sh"
. "$here/interactive.sh"

board_pid=
view_pid=
finish() {
    tty_restore
    if [ -n "$view_pid" ]; then
        emit end
        wait "$view_pid"
    fi
    # The daemons stop on SIGTERM if the tour did not stop them.
    /etc/init.d/kel-xcvr-servd stop >/dev/null 2>&1
    /etc/init.d/kel-irq-sysd stop >/dev/null 2>&1
    if [ -n "$board_pid" ]; then
        kill -TERM "$board_pid" 2>/dev/null
        wait "$board_pid"
    fi
}
trap finish EXIT
[ "${KEL_DEMO_SLOT_WAITED:-0}" != 1 ] || echo "demo: a sandbox slot came free"

: >"$script"
"$KEL_DEMO_VBOARD" serve --sock "$sock" --preset demo 2>>"$KEL_DEMO_WORK/vboard.err" &
board_pid=$!
if ! wait_until 15 vboard dump; then
    echo "demo: the virtual board did not come up" >&2
    cat "$KEL_DEMO_WORK/vboard.err" >&2
    exit 1
fi

# As on a switch: the queue limit from the sysctl drop-in, the init scripts.
sysctl -q -p "$KEL_DEMO_ROOT/lib/sysctl.d/60-kel-board-mqueue.conf"
cp "$KEL_DEMO_ROOT"/etc/init.d/kel-irq-sysd "$KEL_DEMO_ROOT"/etc/init.d/kel-xcvr-servd /etc/init.d/

if [ "$KEL_DEMO_MODE" = interactive ]; then
    interactive
    exit 0
fi

if [ "$KEL_DEMO_SCREEN" = screen ]; then
    "$KEL_DEMO_VIEW" --log "$KEL_DEMO_LOG" --script "$script" --shown "$shown" &
else
    "$KEL_DEMO_VIEW" --log "$KEL_DEMO_LOG" --script "$script" --plain &
fi
view_pid=$!
tour
[ "$failures" -eq 0 ]
