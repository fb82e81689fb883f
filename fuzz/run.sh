#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan+UBSan, libFuzzer) and runs each for
# KEL_FUZZ_SECONDS (default 20), all at once, each in a vboard sandbox of its
# own: the handlers write the board's paths and may start /etc/init.d/fan-ctrld.
# Fails on a crash, a sanitizer report, a failed check or a hang; the input that
# did it is left in the build directory's artifacts/.
# Usage: fuzz/run.sh (KEL_BUILD_DIR, default build-fuzz; KEL_SANDBOX, default
# build/vboard/sandbox/vboard-sandbox, which scripts/test.sh builds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${KEL_BUILD_DIR:-$top/build-fuzz}")
sandbox=${KEL_SANDBOX:-$top/build/vboard/sandbox/vboard-sandbox}
seconds=${KEL_FUZZ_SECONDS:-20}
targets=(fuzz_gpe_line_scanner fuzz_attr_read fuzz_simple_msg fuzz_psu_msg fuzz_fan_msg
    fuzz_xcvr_event)

if [ ! -x "$sandbox" ]; then
    echo "fuzz: no sandbox launcher at $sandbox (scripts/test.sh builds it)" >&2
    exit 1
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKEL_SANITIZE=address \
    -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_DEMO=OFF -DKEL_BUILD_BENCH=OFF -DKEL_BUILD_FUZZ=ON \
    -DCMAKE_CXX_FLAGS=-Wthread-safety >/dev/null
cmake --build "$build"

# The corpus grows across runs of one build directory; a new one starts empty.
out=$build/artifacts
mkdir -p "$out"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    dict=()
    [ -f "$top/fuzz/$t.dict" ] && dict=("-dict=$top/fuzz/$t.dict")
    "$sandbox" -- "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$out/$t-" "${dict[@]}" "$build/corpus/$t" >"$out/$t.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz: $t: $(grep -E '^Done [0-9]+ runs' "$out/$t.log" || echo 'no summary')"
    else
        echo "fuzz: $t failed (exit $?), its log $out/$t.log ends:" >&2
        tail -n 40 "$out/$t.log" >&2
        status=1
    fi
done
exit $status
