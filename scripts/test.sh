#!/usr/bin/env bash
# One command on a fresh machine: install what is missing, build, run every test,
# then check that the tests left nothing behind on the host.
# Usage: scripts/test.sh [extra ctest arguments]
# KEL_BUILD_DIR, KEL_BUILD_TYPE and KEL_CMAKE_ARGS (e.g. -DKEL_SANITIZE=address) adjust the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${KEL_BUILD_DIR:-$top/build}
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KEL_BUILD_TYPE:-RelWithDebInfo}" ${KEL_CMAKE_ARGS:-}
cmake --build "$build"

leftovers() {
    # Processes the tests start; none may outlive them.
    ps -e -o pid=,comm= | grep -E ' (kel_irq_sysd|kel_xcvr_servd|acpid|vboard|vboard-sandbox)$' || true
}
mounts_before=$(cut -d' ' -f5 /proc/self/mountinfo | sort)
procs_before=$(leftovers)

# Every daemon under test creates its queues, and all of root's queues share one
# RLIMIT_MSGQUEUE budget (800 KiB): eight tests at a time stay well inside it.
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") || status=$?

mounts_after=$(cut -d' ' -f5 /proc/self/mountinfo | sort)
if [ "$mounts_before" != "$mounts_after" ]; then
    echo "test.sh: the tests changed the host's mount table:" >&2
    diff <(echo "$mounts_before") <(echo "$mounts_after") >&2 || true
    status=1
fi
procs_after=$(leftovers)
if [ "$procs_before" != "$procs_after" ]; then
    echo "test.sh: processes left running after the tests:" >&2
    echo "$procs_after" >&2
    status=1
fi
exit $status
