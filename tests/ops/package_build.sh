#!/usr/bin/env bash
# Builds the Debian package the Debian way (dpkg-buildpackage from a copy of
# the source tree) twice, in directories of different paths, and checks that
# both builds give the same bytes; one build's files are left in OUT_DIR for
# the package tests.
# Usage: package_build.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$(realpath "$1")
out=$(realpath -m "$2")
. "$(dirname "$0")/ops_lib.sh"

for dpkg_tool in dpkg-buildpackage dh; do
    command -v "$dpkg_tool" >/dev/null || fail "$dpkg_tool is not installed (scripts/install-deps.sh)"
done
[ "$fails" -eq 0 ] || exit 1

deb_build "$src" "$work/a" || fail "first build"
deb_build "$src" "$work/second-build" || fail "second build"
[ "$fails" -eq 0 ] || exit 1

sums() { (cd "$1" && sha256sum -- *.deb); }
first=$(sums "$work/a")
echo "$first"
[ "$(wc -l <<<"$first")" -eq 2 ] || fail "not the package and its -dbgsym package: $first"
if [ "$first" != "$(sums "$work/second-build")" ]; then
    fail "two builds differ: $first
against
$(sums "$work/second-build")"
fi

rm -rf "$out"
mkdir -p "$out"
cp "$work"/a/*.deb "$work"/a/*.changes "$work"/a/*.buildinfo "$out/"
[ "$fails" -eq 0 ] || exit 1
echo "package built twice, byte for byte the same"
