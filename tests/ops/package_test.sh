#!/usr/bin/env bash
# The .deb that Ops.PackageBuild made with dpkg-buildpackage, unpacked in a
# scratch directory (never on this host's root): what the units and init
# scripts name is in the package where they expect it, lintian (also
# pedantic) finds nothing to warn about in it or its -dbgsym package, and the
# binaries carry the distribution's hardening.
# Usage: package_test.sh PACKAGE_DIR
set -euo pipefail
. "$(dirname "$0")/ops_lib.sh"
pkgdir=$1
deb_find "$pkgdir"
echo "package: $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = kel-board-daemons ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libi2c0 acpid; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
twice=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | sort | uniq -d)
[ -z "$twice" ] || fail "Depends names $twice more than once: $depends"

# lintian over both packages: no error, no warning, and no pedantic tag
# either. An override needs a comment saying why.
if ! command -v lintian >/dev/null; then
    fail "lintian is not installed (scripts/install-deps.sh)"
else
    out=$(lintian --pedantic --fail-on error,warning,pedantic "$pkgdir"/kel-board-daemons_*.changes 2>&1 |
        grep -v '^running with root privileges is not recommended!$' || true)
    [ -z "$out" ] || fail "lintian: $out"
fi

root=$work/root
dpkg -x "$deb" "$root"

for f in usr/sbin/kel_irq_sysd usr/sbin/kel_xcvr_servd usr/bin/kel-board-status \
    etc/init.d/kel-irq-sysd etc/init.d/kel-xcvr-servd; do
    [ -x "$root/$f" ] || fail "/$f missing or not executable"
done
# The documentation as the units and manual pages name it, and what the
# monitoring takes from the package.
for f in usr/share/man/man8/kel_irq_sysd.8.gz usr/share/man/man8/kel_xcvr_servd.8.gz \
    usr/share/man/man1/kel-board-status.1.gz usr/share/doc/kel-board-daemons/OPERATIONS.md \
    usr/share/doc/kel-board-daemons/copyright usr/share/doc/kel-board-daemons/changelog.gz \
    usr/share/kel-board-daemons/prometheus/kel-board-daemons.rules.yml \
    usr/share/kel-board-daemons/schema/kel-board-status.schema.json; do
    [ -f "$root/$f" ] || fail "/$f missing"
done
overrides=$root/usr/share/lintian/overrides/kel-board-daemons
if [ -f "$overrides" ]; then
    awk '!/^#/ && prev !~ /^#/ { print "uncommented override: " $0; bad = 1 } { prev = $0 }
         END { exit bad }' "$overrides" || fail "lintian overrides without a reason"
fi

# The distribution's hardening flags (dpkg-buildflags, hardening=+all; bookworm's
# C library has no CET marks).
if ! command -v hardening-check >/dev/null; then
    fail "hardening-check is not installed (devscripts, scripts/install-deps.sh)"
elif ! out=$(hardening-check --nocfprotection "$root"/usr/sbin/* "$root"/usr/bin/* 2>&1); then
    fail "hardening-check: $out"
fi

sysctl_conf=$root/usr/lib/sysctl.d/60-kel-board-mqueue.conf
grep -Eq '^fs\.mqueue\.msg_max *= *64$' "$sysctl_conf" || fail "sysctl drop-in"

vroot=$work/verify-root
cp -a "$root" "$vroot"
[ -d /lib/systemd/system ] && cp -rn /lib/systemd/system/. "$vroot/lib/systemd/system/"

# Each unit starts a daemon that is in the package, as a forking service that
# SIGTERM stops and that waits for acpid.
for unit in kel-irq-sysd kel-xcvr-servd; do
    u=$root/lib/systemd/system/$unit.service
    [ -f "$u" ] || { fail "$unit.service missing"; continue; }
    exec_path=$(sed -n 's/^ExecStart=//p' "$u")
    [[ "$exec_path" == /usr/sbin/* ]] || fail "$unit ExecStart=$exec_path"
    [ -x "$root$exec_path" ] || fail "$unit ExecStart $exec_path not in the package"
    for line in Type=forking KillSignal=SIGTERM Restart=on-failure Wants=acpid.service; do
        grep -qx "$line" "$u" || fail "$unit lacks $line"
    done
    grep -q '^After=.*acpid.service' "$u" || fail "$unit not After=acpid.service"
    if [ -d /lib/systemd/system ] && command -v systemd-analyze >/dev/null; then
        # Verified against a copy of the unpacked tree that has this host's
        # standard units (sysinit.target, ...) beside the package's.
        out=$(MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" \
            "/lib/systemd/system/$unit.service" 2>&1 || true)
        [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
    fi
done

# Each init script: LSB header, valid shell, a DAEMON that is in the package.
for s in kel-irq-sysd kel-xcvr-servd; do
    f=$root/etc/init.d/$s
    sh -n "$f" || fail "$s: shell syntax"
    grep -q '^### BEGIN INIT INFO' "$f" || fail "$s: no LSB header"
    grep -q "^# Provides: *$s\$" "$f" || fail "$s: Provides"
    daemon=$(sed -n 's/^DAEMON=//p' "$f")
    [ -x "$root$daemon" ] || fail "$s: DAEMON=$daemon not in the package"
    grep -q 'start-stop-daemon --stop .*--retry TERM/' "$f" || fail "$s: stop is not by SIGTERM"
done

# Files under /etc are conffiles, and every conffile is in the package.
dpkg-deb -e "$deb" "$work/control"
while read -r c; do
    [ -e "$root$c" ] || fail "conffile $c not in the package"
done <"$work/control/conffiles"
for f in "$root"/etc/init.d/*; do
    grep -qx "/etc/init.d/$(basename "$f")" "$work/control/conffiles" || fail "$f not a conffile"
done

if [ "$fails" -ne 0 ]; then
    dpkg-deb -c "$deb"
    exit 1
fi
echo "package checks passed"
