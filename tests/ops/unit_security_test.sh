#!/usr/bin/env bash
# The systemd units as the package installs them, checked offline: systemd-analyze
# verify has nothing to say about either, and the exposure that systemd-analyze
# security gives each is at most 2.5 (0 is fully confined, 10 not at all).
# Usage: unit_security_test.sh BUILD_DIR
set -euo pipefail
build=$1
max_exposure=2.5
if ! command -v systemd-analyze >/dev/null || [ ! -d /lib/systemd/system ]; then
    echo "SKIP: systemd-analyze or the system's units are missing"
    exit 77
fi
. "$(dirname "$0")/ops_lib.sh"

# Installed under /usr into a scratch root, beside the system's own units
# (sysinit.target, acpid.service, ...) that these name.
root=$work/root
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    exit 1
fi
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"

for unit in kel-irq-sysd.service kel-xcvr-servd.service; do
    [ -f "$root/lib/systemd/system/$unit" ] || { fail "$unit not installed"; continue; }
    # Documentation=man: pages are looked up with man, here in the scratch root.
    if ! out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
        "/lib/systemd/system/$unit" 2>&1) || [ -n "$out" ]; then
        fail "systemd-analyze verify $unit: $out"
    fi
    report=$(systemd-analyze security --offline=true --root="$root" "$unit" 2>&1) || true
    level=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
    if [ -z "$level" ]; then
        fail "$unit: no exposure level in: $report"
        continue
    fi
    echo "$unit: exposure $level (at most $max_exposure)"
    if ! awk -v l="$level" -v m="$max_exposure" 'BEGIN { exit !(l + 0 <= m + 0) }'; then
        fail "$unit: exposure $level above $max_exposure"
        grep '✗' <<<"$report" || true
    fi
done

[ "$fails" -eq 0 ] || exit 1
echo "unit checks passed"
