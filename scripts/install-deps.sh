#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need:
# the Build-Depends of debian/control (the package build) and the tools of the
# tests and the demo listed here. Idempotent: it asks dpkg first and only calls
# apt-get for what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The names in debian/control's Build-Depends, without versions or
# alternatives; debhelper provides debhelper-compat.
build_depends() {
    sed -n '/^Build-Depends:/,/^[^ ]/p' "$top/debian/control" | sed '1s/^Build-Depends://; /^[^ ]/d' |
        tr ',' '\n' | sed 's/|.*//; s/[[(<:].*//; s/[[:space:]]//g; /^$/d; s/^debhelper-compat$/debhelper/'
}

mapfile -t PACKAGES < <(build_depends)
PACKAGES+=(
    build-essential    # gcc/g++ and make
    dpkg-dev           # dpkg-buildpackage, dpkg-deb
    pkg-config         # finds fuse3
    googletest         # gtest/gmock sources
    libgtest-dev
    libgmock-dev
    i2c-tools          # i2cget/i2cset, used against the virtual board
    libfuse3-dev       # the virtual board's filesystem
    fuse3
    libseccomp-dev     # loads the units' system-call filters around the daemons in the tests
    python3-jsonschema # checks every kel-board-status --json capture against its schema
    acpid              # relays the board's GPE event lines
    util-linux         # unshare, nsenter, mount
    procps             # ps, pgrep
    strace             # counts the idle daemons' system calls in the bench
    lintian            # the package test checks the .deb
    devscripts         # hardening-check, for the package's binaries
    clang              # thread-safety analysis and the fuzz targets
    libclang-rt-14-dev # libFuzzer and the sanitizer runtimes for clang
    prometheus         # promtool checks kel-board-status --prometheus
    prometheus-node-exporter # serves it through the textfile collector in a test
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The packages are tools for the tests: their services (acpid, prometheus,
# node_exporter) must not start on this host. invoke-rc.d asks policy-rc.d.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
