#!/usr/bin/env bash
# What a switch gets, built as a package builder would: the daemons and the
# status tool with the tests, the demo and the bench off and GoogleTest and
# pkg-config (FUSE) hidden from CMake, installed into a scratch root. Fails when
# the configuration looked for a test dependency, a built binary links one or a
# file is not installed. Builds only; runs no test. The Debian package comes
# from dpkg-buildpackage (debian/rules), which configures the same way.
# Usage: scripts/build-product.sh (KEL_BUILD_DIR, default build-product; KEL_BUILD_TYPE)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${KEL_BUILD_DIR:-$top/build-product}")
# --fresh: nothing cached from an earlier configuration of the directory.
cmake --fresh -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KEL_BUILD_TYPE:-RelWithDebInfo}" \
    -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_DEMO=OFF -DKEL_BUILD_BENCH=OFF -DKEL_WERROR=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON
cmake --build "$build"

status=0
fail() { echo "build-product: $*" >&2; status=1; }

found=$(grep -E '^(GTest|GTEST|GMOCK|FUSE3|PKG_CONFIG|VBOARD)[A-Za-z0-9_]*:' "$build/CMakeCache.txt" || true)
[ -z "$found" ] || fail "the configuration looked for test dependencies: $found"
bins=(irq_sysd/kel_irq_sysd xcvr_servd/kel_xcvr_servd board_status/kel-board-status)
for bin in "${bins[@]}"; do
    needed=$(readelf -d "$build/$bin" | grep -E 'NEEDED.*(gtest|gmock|fuse)' || true)
    [ -z "$needed" ] || fail "$bin links a test library: $needed"
done

# Installs into a scratch root.
stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
for f in usr/sbin/kel_irq_sysd usr/sbin/kel_xcvr_servd usr/bin/kel-board-status \
    lib/systemd/system/kel-irq-sysd.service lib/systemd/system/kel-xcvr-servd.service \
    etc/init.d/kel-irq-sysd etc/init.d/kel-xcvr-servd usr/lib/sysctl.d/60-kel-board-mqueue.conf; do
    [ -e "$stage/$f" ] || fail "/$f not installed"
done
[ "$status" -ne 0 ] || echo "build-product: built and installed in $stage"
exit $status
