#!/usr/bin/env bash
# One command on a fresh machine: install what is missing, build, run every test.
# Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${KEL_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${KEL_BUILD_TYPE:-RelWithDebInfo} ${KEL_CMAKE_ARGS:-}
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
