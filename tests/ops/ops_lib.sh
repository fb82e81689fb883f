# Sourced by the ops test scripts: a scratch directory removed at exit, a
# count of failed checks, and the package built from the tree into it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The .deb of build directory $1, made in $work/out; sets deb to its path.
deb_build() {
    if ! cpack --config "$1/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log"
        exit 1
    fi
    deb=$(ls "$work"/out/*.deb)
}
