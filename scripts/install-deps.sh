#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: it asks dpkg first and only calls apt-get for what is missing.
set -euo pipefail

PACKAGES=(
    build-essential    # gcc/g++ and make
    cmake              # build system
    ninja-build        # fast generator
    pkg-config         # finds fuse3
    googletest         # gtest/gmock sources
    libgtest-dev
    libgmock-dev
    libi2c-dev         # SMBus byte access to the QSFP modules
    i2c-tools          # i2cget/i2cset, used against the virtual board
    libfuse3-dev       # the virtual board's filesystem
    fuse3
    nlohmann-json3-dev # JSON: kel-board-status --json, vboard snapshots (header only)
    acpid              # relays the board's GPE event lines
    util-linux         # unshare, nsenter, mount
    procps             # ps, pgrep
    strace             # counts the idle daemons' system calls in the bench
    dpkg-dev           # dpkg-deb for the package test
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
