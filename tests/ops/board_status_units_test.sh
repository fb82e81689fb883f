#!/usr/bin/env bash
# kel-board-status-prometheus.service and .timer as cmake --install writes them
# (into a scratch root, never this host's): the service runs the installed tool
# into node_exporter's textfile directory unless the environment file says
# otherwise, systemd-analyze finds nothing wrong, the confinement holds, and
# the command it runs leaves a file the collector can read.
# Usage: board_status_units_test.sh BUILD_DIR
set -euo pipefail
build=$1
. "$(dirname "$0")/ops_lib.sh"

DESTDIR=$work/root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
units=$work/root/lib/systemd/system
service=$units/kel-board-status-prometheus.service
timer=$units/kel-board-status-prometheus.timer

for line in Type=oneshot \
    'Environment=KEL_BOARD_STATUS_PROM=/var/lib/prometheus/node-exporter/kel_board.prom' \
    'EnvironmentFile=-/etc/default/kel-board-status-prometheus' \
    'ExecStart=/usr/bin/kel-board-status --prometheus --output ${KEL_BOARD_STATUS_PROM}' \
    SuccessExitStatus=1 CapabilityBoundingSet= PrivateNetwork=yes; do
    grep -qxF "$line" "$service" || fail "service lacks $line"
done
# The tool tells whether the daemons run from the whole of /proc, every process in it.
for line in ProcSubset=pid ProtectProc=invisible ProtectProc=noaccess; do
    ! grep -qxF "$line" "$service" || fail "service has $line: the daemons would show as down"
done
for line in OnActiveSec=0 OnUnitActiveSec=15s WantedBy=timers.target; do
    grep -qxF "$line" "$timer" || fail "timer lacks $line"
done

if [ -d /lib/systemd/system ] && command -v systemd-analyze >/dev/null; then
    # Against a copy of the tree with this host's standard units beside ours.
    cp -rn /lib/systemd/system/. "$units/"
    out=$(systemd-analyze verify --root="$work/root" /lib/systemd/system/kel-board-status-prometheus.service \
        /lib/systemd/system/kel-board-status-prometheus.timer 2>&1 || true)
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    exposure=$(systemd-analyze security --offline=true --root="$work/root" \
        /lib/systemd/system/kel-board-status-prometheus.service 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "exposure: $exposure"
    awk -v e="${exposure:-10}" 'BEGIN { exit !(e < 2.0) }' || fail "exposure $exposure, not below 2.0"
fi

# The unit's command, its variable set as the environment file would set it.
out_dir=$work/textfile
mkdir "$out_dir"
cmd=$(sed -n 's/^ExecStart=//p' "$service")
cmd=${cmd//\$\{KEL_BOARD_STATUS_PROM\}/$out_dir/kel_board.prom}
status=0
"$work/root"${cmd} || status=$?
[ "$status" -le 1 ] || fail "ExecStart exited $status"
prom=$out_dir/kel_board.prom
[ -f "$prom" ] || fail "no $prom"
[ "$(stat -c %a "$prom")" = 644 ] || fail "$prom mode $(stat -c %a "$prom")"
[ "$(ls -A "$out_dir")" = kel_board.prom ] || fail "left in $out_dir: $(ls -A "$out_dir")"
grep -q '^kel_board_present [01]$' "$prom" || fail "no kel_board_present in $prom"
if command -v promtool >/dev/null; then
    promtool check metrics <"$prom" || fail "promtool check metrics"
fi

[ "$fails" -eq 0 ] || exit 1
echo "unit checks passed"
