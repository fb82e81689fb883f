#!/usr/bin/env bash
# shellcheck disable=SC2317 # the scenarios are called by name
# Runs the demo without a terminal, with a time limit, and checks its output
# and that it leaves this host's mounts and processes as they were.
#   tour         the guided tour ends with status 0, every expectation met
#   interactive  a piped script: board commands, wait and wait-log show the
#                daemons' reactions; refusals name what is valid
#   slot         the demo says so while it waits for a sandbox slot
# Usage: demo_test.sh DEMO_SCRIPT BUILD_DIR [tour|interactive|slot]
set -uo pipefail
demo=$1
build=$2
scenario=${3:-tour}
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the demo needs real root for its namespaces"
    exit 77
fi
work=$(mktemp -d)
out=$work/out
trap 'rm -rf "$work"' EXIT

mounts() { awk '{print $5, $9, $10}' /proc/self/mountinfo | sort; }
# Every process of the demo inherits this variable, daemonised ones included.
mark=KEL_DEMO_TEST_MARK=$$.$RANDOM
marked() { grep -lsxzF -- "$mark" /proc/[0-9]*/environ | cut -d/ -f3; }

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
has() { grep -qF -- "$1" "$out" || fail "no \"$1\" in the output"; }
# Lines of the output from the one holding FIRST up to the one holding LAST.
between() { sed -n "\\|$1|,\\|$2|p" "$out"; }

# Waits until COMMAND succeeds, or SECONDS pass.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

run_demo() {
    env "$mark" KEL_BUILD_DIR="$build" KEL_DEMO_NO_BUILD=1 KEL_DEMO_PACE=0.2 TERM=dumb \
        timeout --kill-after=10 120 "$demo" "$@" >"$out" 2>&1
}

tour() {
    local status=0
    run_demo </dev/null || status=$?
    cat "$out"
    [ "$status" -eq 0 ] || fail "demo exited with $status"
    grep -q '^== End of the tour$' "$out" || fail "the tour did not finish cleanly"
    ! grep -q 'expected within' "$out" || fail "an expectation of the tour was not met"
    has "Terminate kel_irq_sysd"
    has "Terminate kel_xcvr_servd"
}

interactive() {
    local status=0
    run_demo --interactive <<'SCRIPT' || status=$?
wait-log "The fan module 6 was present" 20
psu remove 2
wait-log The psu 2 was non present
qsfp insert 40
wait-log Port 9 transceiver 1
qsfp insert 9 class 4
wait 0.2
wait-log Port 9 transceiver is ready
frobnicate
wait soon
quit
SCRIPT
    cat "$out"
    [ "$status" -eq 0 ] || fail "demo exited with $status"
    # The daemon's line comes before wait-log says it was seen.
    between "vboard> psu remove 2" "wait-log: seen after" | grep -q "syslog | .*The psu 2 was non present" ||
        fail "wait-log did not show the PSU's removal"
    has "error: port must be 1..32, not 40"
    has "wait-log: not seen within 1s: Port 9 transceiver"
    between "vboard> qsfp insert 9" "wait-log: seen after .*: Port 9 transceiver is ready" |
        grep -q "syslog | .*Port 9 transceiver is ready" || fail "wait-log did not show port 9 set up"
    has "unknown command frobnicate: board commands are qsfp,"
    has "wait: SECONDS must be a number 0..600"
    has "Terminate kel_xcvr_servd"
}

# Slots are abstract socket names, private to a network namespace: in one of
# its own this test takes them from nobody. With a queue limit of two
# sandboxes' worth there is one slot; a sandbox of this test holds it while
# the demo starts.
slot() {
    unshare --net -- bash "$0" "$demo" "$build" slot_held || fail "the slot scenario failed"
}

slot_held() {
    local held=$work/held release=$work/release
    (ulimit -q 131072 && exec env "$mark" "$build/vboard/sandbox/vboard-sandbox" -- \
        bash -c "touch $held; until [ -e $release ]; do sleep 0.1; done") &
    local holder=$!
    wait_for 30 test -e "$held" || fail "the test's own sandbox got no slot"
    (ulimit -q 131072 && exec setsid env "$mark" KEL_BUILD_DIR="$build" KEL_DEMO_NO_BUILD=1 \
        "$demo" --interactive </dev/null >"$out" 2>&1) &
    local demo_pid=$!
    wait_for 30 grep -q "waiting for one to come free" "$out" || fail "no line about the wait"
    # Ended while it waits: its queues would not fit under this limit.
    kill -TERM -- "-$demo_pid" 2>/dev/null
    wait "$demo_pid"
    touch "$release"
    wait "$holder" || fail "the holding sandbox failed"
    cat "$out"
    has "demo: all 1 sandbox slots of this host are taken"
}

before=$(mounts)
case $scenario in
    tour | interactive | slot) "$scenario" ;;
    slot_held) slot_held && exit "$fails" ;;
    *) echo "unknown scenario $scenario" && exit 2 ;;
esac
after=$(mounts)
[ "$before" = "$after" ] || fail "mounts changed: $(diff <(echo "$before") <(echo "$after"))"
wait_for 10 test -z "$(marked)"
left=$(marked)
[ -z "$left" ] || fail "processes left running: $(ps -o pid,comm -p "$(paste -sd, <<<"$left")" | tail -n +2)"
exit "$fails"
