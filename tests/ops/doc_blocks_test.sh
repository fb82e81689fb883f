#!/usr/bin/env bash
# Every command block of README.md and docs/OPERATIONS.md, checked as a reader
# pastes it. The table below names each block by its file and first line and
# says how it is kept true; a block missing from the table fails, and so does
# an entry whose block is gone, so a new or changed block must be placed here.
#
#   ci      run as written by .ci/run, first and in the README's order
#           (checked here against .ci/run)
#   run     run here, pasted into bash from the root of a tree whose build/
#           is BUILD_DIR; it must end with status 0, name no missing command or
#           file, and print the text of the last column
#   here    for this machine, but long (a build, the bench): bash parses it
#           and every command it names is a builtin, on PATH or in the tree
#   switch  for a switch with the package installed: bash parses it and every
#           command it names is on PATH here or installed by the package
#   text    not a command: output, configuration, an alert expression, or
#           input typed at the demo's prompt
#
# Usage: doc_blocks_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
# shellcheck source=tests/ops/ops_lib.sh
. "$(dirname "$0")/ops_lib.sh"

table=$(
    cat <<'EOF'
README.md	ci	scripts/demo.sh
README.md	run	printf '%s\n' 'wait-log "The fan module 6 was present" 20' 'psu remove 2' \	wait-log: seen after
README.md	ci	scripts/test.sh
README.md	here	scripts/bench.sh                 # about 6 minutes
README.md	run	export B=build/vboard	modules in ports: 1,5,7,17,32
docs/OPERATIONS.md	here	scripts/install-deps.sh
docs/OPERATIONS.md	switch	apt install ./kel-board-daemons_1.0.0_amd64.deb
docs/OPERATIONS.md	here	cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr
docs/OPERATIONS.md	run	DESTDIR=/tmp/kel-root cmake --install build --prefix /usr
docs/OPERATIONS.md	switch	sysctl -w fs.mqueue.msg_max=64
docs/OPERATIONS.md	switch	systemctl enable --now kel-irq-sysd kel-xcvr-servd
docs/OPERATIONS.md	switch	systemctl edit kel-irq-sysd     # e.g. [Service] CapabilityBoundingSet=CAP_DAC_OVERRIDE (added to the set)
docs/OPERATIONS.md	switch	/etc/init.d/kel-irq-sysd start      # or stop, restart, status
docs/OPERATIONS.md	switch	journalctl -t kel_irq_sysd -t kel_xcvr_servd -f
docs/OPERATIONS.md	switch	kel-board-status                 # one panel
docs/OPERATIONS.md	text	/sys/bus/i2c/devices/1-0032/power_led: unreadable (No such file or directory)
docs/OPERATIONS.md	text	No kel board here: no CPLD at /sys/bus/i2c/devices/1-0032 or 1-0033
docs/OPERATIONS.md	text	kel-board-status: --watch: interval '0' is below 0.1 s
docs/OPERATIONS.md	text	{"schema":2,"tool":"kel-board-status 1.0.0","time":"2024-12-18T10:20:13Z",
docs/OPERATIONS.md	switch	apt install prometheus-node-exporter
docs/OPERATIONS.md	text	KEL_BOARD_STATUS_PROM=/srv/metrics/kel_board.prom
docs/OPERATIONS.md	switch	kel-board-status --json > board.json
docs/OPERATIONS.md	run	B=build/vboard	modules in ports: 1,5,17,32
docs/OPERATIONS.md	text	vboard: snapshot board.json: psus[1].present: expected true, false or null
docs/OPERATIONS.md	here	scripts/demo.sh                  # build, then a guided tour of about 2 minutes
docs/OPERATIONS.md	text	qsfp insert 7 class 3        # a power-class-3 module in cage 7
EOF
)

# The blocks: lines indented by four spaces after a blank line, up to the next
# line that is not. Each is written to $work/block.N; the index has one line
# per block: N, file, line number, first line.
blocks() {
    local f
    for f in README.md docs/OPERATIONS.md; do
        awk -v file="$f" -v dir="$work" -v n="$(ls "$work"/block.* 2>/dev/null | wc -l)" '
            function flush() { if (open) { close(out); open = 0 } }
            /^    / && (open || blank) {
                if (!open) { out = dir "/block." n; n++; open = 1
                             first = substr($0, 5); printf "%d\t%s\t%d\t%s\n", n - 1, file, NR, first }
                print substr($0, 5) > out; blank = 0; next }
            /^$/ { blank = 1; if (open) print "" > out; next }
            { flush(); blank = 0 }
            END { flush() }' "$src/$f"
    done
}

# The tree a reader has: the sources, with build/ the build directory tested.
tree=$work/tree
mkdir -p "$tree"
for e in "$src"/* "$src"/.ci; do
    [ "$(basename "$e")" = build ] || ln -s "$e" "$tree/"
done
ln -s "$build" "$tree/build"
# What the package installs, for the commands of the switch's blocks.
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }

# Prints the name of each command that BLOCK runs (the first word of every
# pipeline element), with the block's own NAME=value assignments expanded.
commands() {
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" | sed -e "s/'[^']*'//g" -e 's/"[^"]*"//g' \
        -e 's/\(^\|[[:space:]]\)#.*//' -e 's/\$(/;/g' -e 's/&&\|||\||\|;\|&\|(\|)/\n/g' |
        awk '{
            while ($1 ~ /^[A-Za-z_][A-Za-z0-9_]*=/) {
                split($1, kv, "="); if (NF == 1) var[kv[1]] = kv[2]; $1 = ""; $0 = $0 }
            if (NF == 0) next
            w = $1
            for (k in var) { gsub("\\$\\{" k "\\}", var[k], w); gsub("\\$" k, var[k], w) }
            print w }'
}

# True when the command WORD of a block of KIND can be run where it is meant to.
resolves() {
    local kind=$1 w=$2
    case $w in
        /*) [ -x "$w" ] || { [ "$kind" = switch ] && [ -x "$root$w" ]; } ;;
        */*) [ -x "$tree/$w" ] ;;
        *) type -t "$w" >/dev/null ||
            { [ "$kind" = switch ] && { [ -x "$root/usr/bin/$w" ] || [ -x "$root/usr/sbin/$w" ]; }; } ;;
    esac
}

check_names() {
    local kind=$1 block=$2 where=$3 w
    bash -n "$block" 2>"$work/parse" || fail "$where: bash cannot parse it: $(cat "$work/parse")"
    while read -r w; do
        resolves "$kind" "$w" || fail "$where: command not found: $w"
    done < <(commands "$block")
}

# A capture of the demo board for the replay block, as a switch would give it.
snapshot() {
    local vb=$build/vboard/board/vboard
    "$build/vboard/sandbox/vboard-sandbox" -- sh -c "$vb serve --preset demo &
        until $vb dump >/dev/null 2>&1; do sleep 0.1; done
        $build/board_status/kel-board-status --json" >"$tree/board.json" 2>"$work/snapshot.err" ||
        fail "no capture for the replay: $(cat "$work/snapshot.err")"
}

run_block() {
    local block=$1 where=$2 want=$3 status=0
    if grep -q '^systemd-analyze' "$block" && ! command -v systemd-analyze >/dev/null; then
        echo "skipped $where: systemd-analyze is not installed"
        return
    fi
    grep -q -- '--snapshot board.json' "$block" && snapshot
    (cd "$tree" && KEL_DEMO_NO_BUILD=1 timeout 240 bash <"$block" >"$work/run.out" 2>&1) ||
        status=$?
    if [ "$status" -ne 0 ] || grep -qE 'command not found|No such file or directory' "$work/run.out" ||
        ! grep -qF -- "$want" "$work/run.out"; then
        fail "$where: status $status, expected \"$want\"; it printed:"
        sed 's/^/    /' "$work/run.out"
    fi
}

# Scratch paths that the blocks name, removed again unless they were there.
cleanup=()
for p in /tmp/kel-root /tmp/syslog; do [ -e "$p" ] || cleanup+=("$p"); done
trap 'rm -rf "$work" "${cleanup[@]}"' EXIT

index=$(blocks)
ci=()
while IFS=$'\t' read -r n file line first; do
    where="$file:$line"
    entry=$(F=$file L=$first awk -F'\t' '$1 == ENVIRON["F"] && $3 == ENVIRON["L"] {
        print $2 "\t" $4; exit }' <<<"$table")
    kind=${entry%%$'\t'*}
    want=${entry#*$'\t'}
    case $kind in
        ci) ci+=("$(cat "$work/block.$n")") ;;
        run) run_block "$work/block.$n" "$where" "$want" ;;
        here | switch) check_names "$kind" "$work/block.$n" "$where" ;;
        text) ;;
        *) fail "$where: a block this check does not know; add it to its table: $first" ;;
    esac
done <<<"$index"

# Each entry of the table still names a block.
while IFS=$'\t' read -r file kind first _; do
    F=$file L=$first awk -F'\t' '$2 == ENVIRON["F"] && $4 == ENVIRON["L"] { found = 1 }
        END { exit !found }' <<<"$index" || fail "no block of $file begins with: $first"
done <<<"$table"

# .ci/run begins with the README's commands, in the README's order.
mapfile -t cmds < <(grep -vE '^[[:space:]]*(#|$|set |cd )' "$src/.ci/run")
for i in "${!ci[@]}"; do
    [ "${cmds[$i]:-}" = "${ci[$i]}" ] ||
        fail ".ci/run's command $((i + 1)) is '${cmds[$i]:-}', the README's is '${ci[$i]}'"
done

[ "$fails" -eq 0 ] || exit 1
echo "ok: ${#ci[@]} blocks run by CI; the rest run, resolved or text as the table says"
