#!/usr/bin/env bash
# The package's life on a system, never this host's: dpkg installs, upgrades,
# removes and purges it in a scratch root, running the maintainer scripts
# outside it (--force-script-chrootless, DPKG_ROOT set) with the real
# deb-systemd-helper acting on that root, in a mount namespace whose /run says
# that systemd runs: nothing may reach the running system. An admin's
# disabled service stays disabled across the upgrade, an admin's enabled timer
# stays enabled, and purge leaves the root as it was, also after the admin
# enabled the timer. Then the scripts run as on a live system, in a read-only
# chroot of this host's /usr with a private IPC namespace and stubs for every
# command that starts, stops or registers a service: they apply the queue
# limit, start on install, restart on upgrade, stop on removal, with systemd
# and without.
# Usage: package_lifecycle_test.sh PACKAGE_DIR
set -euo pipefail

if [ "${1:-}" = --systemd-host ]; then
    # Inside unshare --mount: the command with a private /run in which
    # /run/systemd/system exists, as on a host that systemd booted.
    shift
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/system
    exec "$@"
fi

if [ "${1:-}" = --live ]; then
    # Inside unshare --mount --ipc: the chroot $2 gets its mounts, then each
    # case "SYSTEMD MSG_MAX_BEFORE STATE SCRIPT ARGS..." on stdin runs and
    # prints "calls: ...; msg_max: N; init scripts: x|-". The init scripts are
    # executable before each case but a removed package's (STATE removed).
    r=$2
    mount --bind /usr "$r/usr"
    mount -o remount,bind,ro "$r/usr"
    mount -t tmpfs tmpfs "$r/usr/lib/sysctl.d"
    cp "$3" "$r/usr/lib/sysctl.d/"
    mount --bind /dev/null "$r/dev/null"
    mount -t proc proc "$r/proc"
    mount -t tmpfs tmpfs "$r/run"
    while read -r systemd msg_max state script args; do
        rm -rf "$r/run/systemd" "$r/run/calls"
        [ "$systemd" = no ] || mkdir -p "$r/run/systemd/system"
        echo "$msg_max" >/proc/sys/fs/mqueue/msg_max
        mode=755
        [ "$state" != removed ] || mode=644
        chmod "$mode" "$r"/etc/init.d/*
        # shellcheck disable=SC2086 # ARGS splits into the script's arguments
        KEL_STATE=$state PATH=/stubs:/usr/sbin:/usr/bin chroot "$r" /bin/sh "/scripts/$script" $args
        calls=$(paste -sd ';' "$r/run/calls" 2>/dev/null || true)
        x=$(for f in "$r"/etc/init.d/*; do if [ -x "$f" ]; then echo x; else echo -; fi; done | paste -sd '')
        echo "calls: $calls; msg_max: $(cat /proc/sys/fs/mqueue/msg_max); init scripts: $x"
    done
    exit 0
fi

pkgdir=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (dpkg --root, namespaces, chroot)"
    exit 77
fi
. "$(dirname "$0")/ops_lib.sh"
deb_find "$pkgdir"

version=$(dpkg-deb -f "$deb" Version)
next_version=$version+1
# The upgrade: the same package at a later version.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null

# First, dpkg on a scratch root. What would reach a running system is a stub
# that only logs: none of it may be called.
stubs=$work/stubs
mkdir -p "$stubs"
for cmd in systemctl deb-systemd-invoke invoke-rc.d update-rc.d sysctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$work/host-calls" >"$stubs/$cmd"
    chmod +x "$stubs/$cmd"
done
sroot=$work/scratch
# Purge may leave only the empty system directories that deb-systemd-helper
# makes where missing.
system_dirs='^d \./(etc|etc/systemd|etc/systemd/system|var/lib/systemd) $'
# Everything but dpkg's own database, with link targets.
tree() { (cd "$sroot" && find . -path ./var/lib/dpkg -prune -o -printf '%y %p %l\n' | sort); }
new_root() {  # an empty root but for dpkg's database; sets before
    rm -rf "$sroot"
    mkdir -p "$sroot"/var/lib/dpkg/{info,updates,triggers}
    touch "$sroot/var/lib/dpkg/status"
    before=$(tree)
}
pkg() {
    if ! unshare --mount bash "$0" --systemd-host env PATH="$stubs:$PATH" dpkg --root="$sroot" \
        --force-script-chrootless --force-depends --force-unsafe-io --log="$work/dpkg.log" "$@" \
        >"$work/dpkg.out" 2>&1; then
        cat "$work/dpkg.out"
        fail "dpkg $*"
    fi
}
admin() { SYSTEMCTL_SKIP_SYSV=1 systemctl --root="$sroot" --quiet "$@"; }
wanted() { [ -L "$sroot/etc/systemd/system/$1.wants/$2" ]; }
expect_enabled() {  # UNIT yes|no WHEN
    local target=multi-user.target
    [[ "$1" != *.timer ]] || target=timers.target
    if [ "$2" = yes ]; then
        wanted "$target" "$1" || fail "$3: $1 not enabled"
    else
        ! wanted "$target" "$1" || fail "$3: $1 enabled"
    fi
}
expect_purged() {  # WHEN
    local left
    left=$(diff <(echo "$before") <(tree) | sed -n 's/^> //p' | grep -Ev "$system_dirs" || true)
    [ -z "$left" ] || fail "$1: purge left: $left"
}
irq=kel-irq-sysd.service
xcvr=kel-xcvr-servd.service
timer=kel-board-status-prometheus.timer

new_root
pkg -i "$deb"
expect_enabled $irq yes "first install"
expect_enabled $xcvr yes "first install"
expect_enabled $timer no "first install"
for d in kel_irq_sysd kel_xcvr_servd; do
    [ -x "$sroot/usr/sbin/$d" ] || fail "first install: no $d"
done
# SysV links are made on a live system only (update-rc.d in postinst).
[ -z "$(ls "$sroot"/etc/rc?.d 2>/dev/null)" ] || fail "SysV links in the scratch root"

# The admin disables kel-xcvr-servd, enables the timer and has one more
# target want it (the link of systemctl add-wants, which needs the target's
# unit in the root).
admin disable $xcvr
admin enable $timer
mkdir -p "$sroot/etc/systemd/system/multi-user.target.wants"
ln -s /lib/systemd/system/$timer "$sroot/etc/systemd/system/multi-user.target.wants/$timer"

pkg -i "$work/next.deb"
[ "$(dpkg-query --admindir="$sroot/var/lib/dpkg" -W -f '${Version}' kel-board-daemons)" = "$next_version" ] ||
    fail "upgrade: not at $next_version"
expect_enabled $irq yes "upgrade"
expect_enabled $xcvr no "upgrade"
expect_enabled $timer yes "upgrade"

pkg -r kel-board-daemons
[ ! -e "$sroot/usr/sbin/kel_irq_sysd" ] || fail "remove: daemon left"
for s in kel-irq-sysd kel-xcvr-servd; do
    f=$sroot/etc/init.d/$s
    # A conffile until purge, but no longer executable: systemd's SysV
    # generator and the rc links pass it over.
    [ -f "$f" ] || fail "remove: init script $s gone before purge"
    [ ! -x "$f" ] || fail "remove: init script $s still executable"
done

pkg -P kel-board-daemons
expect_purged "install, upgrade, remove"

# Purged straight after the admin enabled the timer: no link left dangling.
new_root
pkg -i "$deb"
admin enable $timer
pkg -P kel-board-daemons
expect_purged "install, timer enabled"
[ ! -e "$work/host-calls" ] || fail "a running system was acted on: $(cat "$work/host-calls")"

# Then the scripts as on a live system.
live=$work/live
mkdir -p "$live"/{usr,proc,dev,run,stubs,scripts,etc}
for l in bin sbin lib lib64; do ln -s "usr/$l" "$live/$l"; done
touch "$live/dev/null"
dpkg-deb -x "$deb" "$work/files"
cp -r "$work/files/etc/init.d" "$live/etc/"
dpkg-deb -e "$deb" "$work/control"
cp "$work/control"/{preinst,postinst,prerm,postrm} "$live/scripts/"
for cmd in deb-systemd-helper update-rc.d systemctl deb-systemd-invoke invoke-rc.d; do
    cat >"$live/stubs/$cmd" <<EOF
#!/bin/sh
echo "$cmd \$*" >>/run/calls
# deb-systemd-helper's state of the units as told: new (no state yet: was-enabled
# is true), enabled or disabled.
if [ "$cmd" = deb-systemd-helper ]; then
    case "\$1 \$2 \$KEL_STATE" in
        "debian-installed "*" new" | "--quiet was-enabled disabled") exit 1 ;;
    esac
fi
exit 0
EOF
    chmod +x "$live/stubs/$cmd"
done

prom="kel-board-status-prometheus.service $timer"
dsh="deb-systemd-helper"
sysv() {  # start|restart: the init snippets of postinst
    local s
    for s in kel-irq-sysd kel-xcvr-servd; do
        printf 'update-rc.d %s defaults;' "$s"
        printf 'invoke-rc.d --skip-systemd-native %s %s;' "$s" "$1"
    done
}
units() {  # enable|update-state: the daemons' unit state calls of postinst
    local u
    for u in $irq $xcvr; do printf '%s unmask %s;%s --quiet was-enabled %s;%s %s %s;' $dsh "$u" $dsh "$u" $dsh "$1" "$u"; done
}
reload='systemctl --system daemon-reload'
# SYSTEMD MSG_MAX STATE SCRIPT ARGS | expected calls | msg_max after | init scripts after
cases=(
    "yes 10 new postinst configure|$(sysv start)$(units enable)$reload;deb-systemd-invoke start $irq $xcvr;$dsh debian-installed $timer;$dsh update-state $timer;$reload|64|xx"
    "no 10 new postinst configure|$(sysv start)$(units enable)$dsh debian-installed $timer;$dsh update-state $timer|64|xx"
    "yes 128 disabled postinst configure $version|$(sysv restart)$(units update-state)$reload;deb-systemd-invoke restart $irq $xcvr;$dsh debian-installed $timer;$dsh unmask $timer;$dsh --quiet was-enabled $timer;$dsh update-state $timer;$reload;deb-systemd-invoke try-restart $prom|128|xx"
    "no 64 enabled postinst configure $version|$(sysv restart)$(units enable)$dsh debian-installed $timer;$dsh unmask $timer;$dsh --quiet was-enabled $timer;$dsh enable $timer;$dsh update-state $timer|64|xx"
    "yes 64 enabled prerm remove|deb-systemd-invoke stop $timer kel-board-status-prometheus.service;deb-systemd-invoke stop $irq $xcvr;invoke-rc.d --skip-systemd-native kel-xcvr-servd stop;invoke-rc.d --skip-systemd-native kel-irq-sysd stop|64|xx"
    "no 64 enabled prerm remove|invoke-rc.d --skip-systemd-native kel-xcvr-servd stop;invoke-rc.d --skip-systemd-native kel-irq-sysd stop|64|xx"
    "yes 64 enabled prerm upgrade $next_version||64|xx"
    "yes 64 enabled preinst upgrade $version||64|xx"
    "yes 64 enabled postrm remove|$reload;$reload|64|--"
    "no 64 removed preinst install $version||64|xx"
    "no 64 removed postrm purge|update-rc.d kel-xcvr-servd remove;update-rc.d kel-irq-sysd remove;$dsh purge $timer;$dsh purge $irq $xcvr|64|--"
)
inputs=$(for c in "${cases[@]}"; do echo "${c%%|*}"; done)
if ! results=$(unshare --mount --ipc bash "$0" --live "$live" \
    "$work/files/usr/lib/sysctl.d/60-kel-board-mqueue.conf" <<<"$inputs" 2>&1); then
    fail "live run: $results"
fi
i=0
while read -r result; do
    c=${cases[$i]}
    IFS='|' read -r _ want_calls want_max want_x <<<"$c"
    want="calls: $want_calls; msg_max: $want_max; init scripts: $want_x"
    [ "$result" = "$want" ] || fail "${c%%|*}:
  got  $result
  want $want"
    i=$((i + 1))
done <<<"$results"
[ "$i" -eq "${#cases[@]}" ] || fail "live run: $i results for ${#cases[@]} cases: $results"

[ "$fails" -eq 0 ] || exit 1
echo "package lifecycle checks passed"
