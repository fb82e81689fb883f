#!/usr/bin/env bash
# The package's life on a system, never this host's: dpkg installs, upgrades,
# removes and purges it in a scratch root, running the maintainer scripts
# outside it (--force-script-chrootless, DPKG_ROOT set) with the real
# deb-systemd-helper and update-rc.d acting on that root. An admin's disabled
# service stays disabled across the upgrade, and purge leaves the root as it
# was. Then the scripts run as on a live system, in a read-only chroot of this
# host's /usr with a private IPC namespace and stubs for every command that
# starts, stops or registers a service: they apply the queue limit, start on
# install, restart on upgrade, stop on removal, with systemd and without.
# Usage: package_lifecycle_test.sh BUILD_DIR
set -euo pipefail

if [ "${1:-}" = --live ]; then
    # Inside unshare --mount --ipc: the chroot $2 gets its mounts, then each
    # case "SYSTEMD MSG_MAX_BEFORE WAS_ENABLED SCRIPT ARGS..." on stdin runs
    # and prints "calls: ...; msg_max: N".
    r=$2
    mount --bind /usr "$r/usr"
    mount -o remount,bind,ro "$r/usr"
    mount -t tmpfs tmpfs "$r/usr/lib/sysctl.d"
    cp "$3" "$r/usr/lib/sysctl.d/"
    mount --bind /dev/null "$r/dev/null"
    mount -t proc proc "$r/proc"
    mount -t tmpfs tmpfs "$r/run"
    while read -r systemd msg_max was_enabled script args; do
        rm -rf "$r/run/systemd" "$r/run/calls"
        [ "$systemd" = no ] || mkdir -p "$r/run/systemd/system"
        echo "$msg_max" >/proc/sys/fs/mqueue/msg_max
        # shellcheck disable=SC2086 # ARGS splits into the script's arguments
        KEL_WAS_ENABLED=$was_enabled PATH=/stubs:/usr/sbin:/usr/bin \
            chroot "$r" /bin/sh "/scripts/$script" $args
        calls=$(paste -sd ';' "$r/run/calls" 2>/dev/null || true)
        echo "calls: $calls; msg_max: $(cat /proc/sys/fs/mqueue/msg_max)"
    done
    exit 0
fi

build=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (dpkg --root, namespaces, chroot)"
    exit 77
fi
. "$(dirname "$0")/ops_lib.sh"

deb_build "$build"
version=$(dpkg-deb -f "$deb" Version)
# The upgrade: the same package one Debian revision on.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version%-*}-$((${version##*-} + 1))/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null

# First, dpkg on a scratch root. What would reach a running system is a stub
# that only logs: none of it may be called.
stubs=$work/stubs
mkdir -p "$stubs"
for cmd in systemctl deb-systemd-invoke invoke-rc.d sysctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$work/host-calls" >"$stubs/$cmd"
    chmod +x "$stubs/$cmd"
done
sroot=$work/scratch
# An empty root but for dpkg's database. Purge may leave only the empty system
# directories that update-rc.d and deb-systemd-helper make where missing.
mkdir -p "$sroot"/var/lib/dpkg/{info,updates,triggers}
system_dirs='^d \./(etc|etc/rc[0-6S]\.d|etc/systemd|etc/systemd/system|var/lib/systemd) $'
touch "$sroot/var/lib/dpkg/status"
# Everything but dpkg's own database, with link targets.
tree() { (cd "$sroot" && find . -path ./var/lib/dpkg -prune -o -printf '%y %p %l\n' | sort); }
before=$(tree)

pkg() {
    if ! PATH=$stubs:$PATH dpkg --root="$sroot" --force-script-chrootless --force-depends \
        --force-unsafe-io --log="$work/dpkg.log" "$@" >"$work/dpkg.out" 2>&1; then
        cat "$work/dpkg.out"
        fail "dpkg $*"
    fi
}
wants() { [ -L "$sroot/etc/systemd/system/multi-user.target.wants/$1.service" ]; }
rc_links() {  # SERVICE: its SysV links as "rc2.d/SNNname ...", sequence numbers masked
    (cd "$sroot/etc" && ls -d rc?.d/[SK][0-9][0-9]"$1" 2>/dev/null | sed 's/[0-9][0-9]/NN/' |
        paste -sd ' ') || true
}
expect_state() {  # SERVICE enabled|disabled WHEN
    local s=$1 state=$2 when=$3 links
    links=$(rc_links "$s")
    if [ "$state" = enabled ]; then
        wants "$s" || fail "$when: $s.service not enabled in systemd"
        [ "$links" = "rc0.d/KNN$s rc1.d/KNN$s rc2.d/SNN$s rc3.d/SNN$s rc4.d/SNN$s rc5.d/SNN$s rc6.d/KNN$s" ] ||
            fail "$when: $s SysV links: $links"
    else
        ! wants "$s" || fail "$when: $s.service enabled in systemd"
        [[ "$links" != *SNN* ]] || fail "$when: $s started in some runlevel: $links"
    fi
}

pkg -i "$deb"
for s in kel-irq-sysd kel-xcvr-servd; do
    expect_state "$s" enabled "first install"
    [ -x "$sroot/usr/sbin/${s//-/_}" ] || fail "first install: no ${s//-/_}"
done

# The admin disables kel-xcvr-servd: systemctl disable, and its SysV sync as
# update-rc.d disable does it, start links turned into stop links (neither
# systemd-sysv-install nor update-rc.d disable works on another root).
SYSTEMCTL_SKIP_SYSV=1 systemctl --root="$sroot" --quiet disable kel-xcvr-servd.service
for f in "$sroot"/etc/rc?.d/S[0-9][0-9]kel-xcvr-servd; do
    mv "$f" "${f%/*}/K01kel-xcvr-servd"
done
expect_state kel-xcvr-servd disabled "admin's disable"

pkg -i "$work/next.deb"
[ "$(dpkg-query --admindir="$sroot/var/lib/dpkg" -W -f '${Version}' kel-board-daemons)" != "$version" ] ||
    fail "upgrade: still at $version"
expect_state kel-irq-sysd enabled "upgrade"
expect_state kel-xcvr-servd disabled "upgrade"

pkg -r kel-board-daemons
[ ! -e "$sroot/usr/sbin/kel_irq_sysd" ] || fail "remove: daemon left"
[ -f "$sroot/etc/init.d/kel-irq-sysd" ] || fail "remove: init script (a conffile) gone before purge"
for s in kel-irq-sysd kel-xcvr-servd; do
    # Masked while its init script is left, so that systemd does not run that instead.
    [ "$(readlink "$sroot/etc/systemd/system/$s.service")" = /dev/null ] || fail "remove: $s not masked"
done

pkg -P kel-board-daemons
left=$(diff <(echo "$before") <(tree) | sed -n 's/^> //p' | grep -Ev "$system_dirs" || true)
[ -z "$left" ] || fail "purge left: $left"
[ ! -e "$work/host-calls" ] || fail "a running system was acted on: $(cat "$work/host-calls")"

# Then the scripts as on a live system.
live=$work/live
mkdir -p "$live"/{usr,proc,dev,run,stubs,scripts}
for l in bin sbin lib lib64; do ln -s "usr/$l" "$live/$l"; done
touch "$live/dev/null"
dpkg-deb -e "$deb" "$work/control"
cp "$work/control"/{postinst,prerm,postrm} "$live/scripts/"
for cmd in deb-systemd-helper update-rc.d systemctl deb-systemd-invoke invoke-rc.d; do
    cat >"$live/stubs/$cmd" <<EOF
#!/bin/sh
echo "$cmd \$*" >>/run/calls
# was-enabled: as told, 0 before the helper has state for the unit.
[ "$cmd \$2" != "deb-systemd-helper was-enabled" ] || exit "\$KEL_WAS_ENABLED"
exit 0
EOF
    chmod +x "$live/stubs/$cmd"
done

irq=kel-irq-sysd.service
xcvr=kel-xcvr-servd.service
register() {  # the unit state calls of postinst, for a first install (enable) or not (update-state)
    local u
    for u in $irq $xcvr; do
        printf 'deb-systemd-helper unmask %s;deb-systemd-helper --quiet was-enabled %s;deb-systemd-helper %s %s;' \
            "$u" "$u" "$1" "$u"
    done
    printf 'update-rc.d kel-irq-sysd defaults;update-rc.d kel-xcvr-servd defaults'
}
# SYSTEMD MSG_MAX WAS_ENABLED SCRIPT ARGS | expected calls | msg_max after
cases=(
    "yes 10 0 postinst configure|$(register enable);systemctl --system daemon-reload;deb-systemd-invoke start $irq $xcvr|64"
    "yes 128 1 postinst configure 1.0.0-1|$(register update-state);systemctl --system daemon-reload;deb-systemd-invoke restart $irq $xcvr|128"
    "no 10 0 postinst configure|$(register enable);invoke-rc.d kel-irq-sysd start;invoke-rc.d kel-xcvr-servd start|64"
    "no 64 1 postinst configure 1.0.0-1|$(register update-state);invoke-rc.d kel-irq-sysd restart;invoke-rc.d kel-xcvr-servd restart|64"
    "yes 64 0 prerm remove|deb-systemd-invoke stop $xcvr $irq|64"
    "no 64 0 prerm remove|invoke-rc.d kel-xcvr-servd stop;invoke-rc.d kel-irq-sysd stop|64"
    "yes 64 0 prerm upgrade 1.0.0-2||64"
    "yes 64 0 postrm remove|systemctl --system daemon-reload;deb-systemd-helper mask $irq $xcvr|64"
    "no 64 0 postrm purge|deb-systemd-helper purge $irq $xcvr;deb-systemd-helper unmask $irq $xcvr;update-rc.d kel-irq-sysd remove;update-rc.d kel-xcvr-servd remove|64"
)
inputs=$(for c in "${cases[@]}"; do echo "${c%%|*}"; done)
if ! results=$(unshare --mount --ipc bash "$0" --live "$live" \
    "$work/next/usr/lib/sysctl.d/60-kel-board-mqueue.conf" <<<"$inputs" 2>&1); then
    fail "live run: $results"
fi
i=0
while read -r result; do
    c=${cases[$i]}
    rest=${c#*|}
    want="calls: ${rest%|*}; msg_max: ${rest##*|}"
    [ "$result" = "$want" ] || fail "${c%%|*}:
  got  $result
  want $want"
    i=$((i + 1))
done <<<"$results"
[ "$i" -eq "${#cases[@]}" ] || fail "live run: $i results for ${#cases[@]} cases: $results"

[ "$fails" -eq 0 ] || exit 1
echo "package lifecycle checks passed"
