#!/usr/bin/env bash
# One command on a fresh machine: install what is missing, build, run every test,
# then check that the tests left nothing behind on the host.
# Usage: scripts/test.sh [extra ctest arguments]
# KEL_BUILD_DIR, KEL_BUILD_TYPE and KEL_CMAKE_ARGS (e.g. -DKEL_SANITIZE=address) adjust the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=$(realpath -m "${KEL_BUILD_DIR:-$top/build}")
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KEL_BUILD_TYPE:-RelWithDebInfo}" \
    -DKEL_BUILD_TESTS=ON -DKEL_WERROR=ON ${KEL_CMAKE_ARGS:-}
cmake --build "$build"

# Every process of this run inherits the mark from ctest, daemonised ones and
# acpid too; a binary of this build directory is the run's whoever started it.
# Other checkouts, the host's acpid and processes older than the run are not.
mark=KEL_TEST_RUN=$$.$(date +%s%N)
ours() {
    {
        grep -lsxzF -- "$mark" /proc/[0-9]*/environ || true
        find /proc/[0-9]* -maxdepth 1 -name exe -lname "$build/*" 2>/dev/null || true
    } | cut -d/ -f3 | sort -un | while read -r pid; do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        # "pid (comm) state ... starttime(22)": pid and start name one process.
        read -r -a field <<<"${stat##*) }"
        comm=${stat#*(}
        echo "$pid ${field[19]} ${comm%)*}"
    done | LC_ALL=C sort
}
mounts_before=$(cut -d' ' -f5 /proc/self/mountinfo | sort)
procs_before=$(ours)

# Every daemon under test creates its queues, and all of root's queues share one
# RLIMIT_MSGQUEUE budget (800 KiB): eight tests at a time stay well inside it.
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
status=0
(cd "$build" && env "$mark" ctest --output-on-failure -j "$jobs" --timeout 300 "$@") || status=$?

mounts_after=$(cut -d' ' -f5 /proc/self/mountinfo | sort)
if [ "$mounts_before" != "$mounts_after" ]; then
    echo "test.sh: the tests changed the host's mount table:" >&2
    diff <(echo "$mounts_before") <(echo "$mounts_after") >&2 || true
    status=1
fi
left=$(LC_ALL=C comm -13 <(echo "$procs_before") <(ours))
if [ -n "$left" ]; then
    echo "test.sh: processes left running after the tests (pid start comm):" >&2
    echo "$left" >&2
    status=1
fi
exit $status
