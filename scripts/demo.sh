#!/usr/bin/env bash
# The board demo, one command on a fresh machine (as root): installs what is
# missing, builds, and runs both daemons on a virtual board in private
# namespaces while a live panel and their syslog lines show what they do.
#
#   scripts/demo.sh                 a guided tour of about two minutes, then exits
#   scripts/demo.sh --interactive   the same board, driven by typed commands
#   scripts/demo.sh --plain         plain text output even on a terminal
#
# Nothing is left mounted or running afterwards. KEL_BUILD_DIR picks the build
# directory (default build/); KEL_DEMO_PACE the seconds between tour steps;
# KEL_DEMO_NO_BUILD=1 uses the build directory as it is (for the demo's test).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

mode=tour
screen=screen
for arg in "$@"; do
    case $arg in
        --interactive) mode=interactive ;;
        --plain) screen=plain ;;
        -h | --help)
            sed -n '2,12s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        *)
            echo "usage: scripts/demo.sh [--interactive] [--plain]" >&2
            exit 2
            ;;
    esac
done
if [ ! -t 1 ] || [ "${TERM:-dumb}" = dumb ]; then screen=plain; fi

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root: the virtual board runs in private mount, IPC and PID namespaces" >&2
    exit 1
fi

build=${KEL_BUILD_DIR:-$top/build}
if [ "${KEL_DEMO_NO_BUILD:-0}" != 1 ]; then
    "$top/scripts/install-deps.sh"
    echo "demo: building in $build"
    # What the install below takes (the daemons, the status tool) and the
    # demo's own tools; not the tests.
    log=$(mktemp /tmp/kel-demo-build.XXXXXX)
    if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build "$build" --target kel_irq_sysd kel_xcvr_servd kel-board-status \
            kel-demo-view vboard vboard-sandbox; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
fi

stage=$(mktemp -d /tmp/kel-demo.XXXXXX)
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Installed as on a switch, into a scratch root: the init scripts name the
# daemons where they are.
cmake --install "$build" --prefix "$stage/root" >/dev/null

export KEL_DEMO_ROOT=$stage/root
export KEL_DEMO_VBOARD=$build/vboard/board/vboard
export KEL_DEMO_VIEW=$build/demo/kel-demo-view
export KEL_DEMO_STATUS=$KEL_DEMO_ROOT/bin/kel-board-status
export KEL_DEMO_LOG=$stage/syslog
export KEL_DEMO_WORK=$stage
export KEL_DEMO_MODE=$mode
export KEL_DEMO_SCREEN=$screen
sandbox=$build/vboard/sandbox/vboard-sandbox
for f in "$KEL_DEMO_VBOARD" "$KEL_DEMO_VIEW" "$sandbox"; do
    [ -x "$f" ] || { echo "demo: a tool was not built: $f" >&2; exit 1; }
done

# The sandbox waits for one of the host's slots, counted as it counts them
# from the user's POSIX queue memory; say so when all are held.
slots_held() {
    local q n
    q=$(ulimit -q)
    if [ "$q" = unlimited ]; then n=256; else n=$((q / 65536 - 1)); fi
    [ "$n" -ge 1 ] || n=1
    [ "$n" -le 256 ] || n=256
    grep -o '@vboard-sandbox-slot-[0-9]*' /proc/net/unix | sort -u |
        awk -F- -v n="$n" '$NF < n { held++ } END { exit held < n }' && echo "$n"
}
if n=$(slots_held); then
    echo "demo: all $n sandbox slots of this host are taken (by test runs, most likely);" \
        "waiting for one to come free, up to 4 minutes"
    export KEL_DEMO_SLOT_WAITED=1
fi

: >"$KEL_DEMO_LOG"
status=0
"$sandbox" --acpid --log "$KEL_DEMO_LOG" -- "$top/scripts/demo/inside.sh" || status=$?
if [ "$status" -eq 0 ]; then
    echo "demo: finished; the namespaces are gone with everything that ran in them"
else
    echo "demo: failed (status $status); the daemons' syslog lines follow" >&2
    cat "$KEL_DEMO_LOG" >&2
fi
exit "$status"
