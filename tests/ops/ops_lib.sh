# Sourced by the ops test scripts: a scratch directory removed at exit, a
# count of failed checks, and the package built from a source tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# SOURCE_DIR DIR: the package built by dpkg-buildpackage from a copy of the
# source tree (in a git checkout its files, tracked or new, as they are now; no
# build directory) in DIR/kel-board-daemons; the .debs, .changes and
# .buildinfo land in DIR. The log is DIR/build.log.
deb_build() {
    local src=$1 dir=$2 tree=$2/kel-board-daemons
    mkdir -p "$tree"
    if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$src" && git ls-files -z -co --exclude-standard |
            tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$tree"
    else
        tar -C "$src" --exclude='./build*' --exclude=./obj-\* -cf - . | tar -xf - -C "$tree"
    fi
    if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$dir/build.log" 2>&1; then
        tail -n 40 "$dir/build.log"
        return 1
    fi
}

# PACKAGE_DIR: sets deb to the package's .deb there (not the -dbgsym one).
deb_find() {
    deb=$(ls "$1"/kel-board-daemons_*.deb 2>/dev/null || true)
    [ -f "$deb" ] || { echo "no kel-board-daemons .deb in $1 (the Ops.PackageBuild test makes it)"; exit 1; }
}
