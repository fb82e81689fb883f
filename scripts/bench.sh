#!/usr/bin/env bash
# Both daemons on the virtual board, each figure against the floor of their own
# poll plan (reads per cycle, sleeps per thread): idle system calls by kind,
# CPU, memory, allocations after start-up, the transceiver sweep's cost,
# event latencies, the bring-up of 32 modules and a module that keeps
# interrupting. One table; the idle system calls and the sweep's I2C counts
# are gated, the rest reported. bench/README.md says what each floor is.
#
#   scripts/bench.sh                 the full run (about 6 minutes)
#   scripts/bench.sh --quick         the CI form (about 2.5 minutes)
#   scripts/bench.sh --long          the full run plus 10 minutes idle for memory growth
#   scripts/bench.sh --json FILE     also write the figures as JSON
#   scripts/bench.sh --compare FILE  and compare them with an earlier --json run
#
# Needs root (private namespaces, as the tests). KEL_BUILD_DIR picks the build
# directory (default build/), KEL_BUILD_TYPE its type (RelWithDebInfo).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

args=()
while [ $# -gt 0 ]; do
    case $1 in
        -h | --help)
            sed -n '2,16s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        --quick | --long) args+=("$1") ;;
        --json | --compare)
            [ $# -ge 2 ] || { echo "bench: $1 needs a file" >&2; exit 2; }
            # The bench runs in namespaces of its own: hand it a full path.
            args+=("$1" "$(realpath -m "$2")")
            shift
            ;;
        *)
            echo "usage: scripts/bench.sh [--quick | --long] [--json FILE] [--compare FILE]" >&2
            exit 2
            ;;
    esac
    shift
done

if [ "$(id -u)" -ne 0 ]; then
    echo "bench: needs root: the virtual board runs in private mount, IPC and PID namespaces" >&2
    exit 1
fi
"$top/scripts/install-deps.sh"
build=$(realpath -m "${KEL_BUILD_DIR:-$top/build}")
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KEL_BUILD_TYPE:-RelWithDebInfo}" \
    -DKEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target kel-bench
exec "$build/bench/kel-bench" "${args[@]}"
