#!/usr/bin/env bash
# Runs the demo's tour without a terminal, with a time limit, and checks that
# it ends with status 0 and leaves this host's mounts and processes as they were.
# Usage: demo_test.sh DEMO_SCRIPT BUILD_DIR
set -uo pipefail
demo=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the demo needs real root for its namespaces"
    exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT

mounts() { awk '{print $5, $9, $10}' /proc/self/mountinfo | sort; }
# Every process of the demo inherits this variable, daemonised ones included.
mark=KEL_DEMO_TEST_MARK=$$.$RANDOM
marked() { grep -lsxzF -- "$mark" /proc/[0-9]*/environ | cut -d/ -f3; }

before=$(mounts)
status=0
env "$mark" KEL_BUILD_DIR="$build" KEL_DEMO_NO_BUILD=1 KEL_DEMO_PACE=0.2 TERM=dumb \
    timeout --kill-after=10 120 "$demo" </dev/null >"$out" 2>&1 || status=$?
cat "$out"

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
[ "$status" -eq 0 ] || fail "demo exited with $status"
grep -q '^== End of the tour$' "$out" || fail "the tour did not finish cleanly"
! grep -q 'expected within' "$out" || fail "an expectation of the tour was not met"
for text in "Terminate kel_irq_sysd" "Terminate kel_xcvr_servd"; do
    grep -qF "$text" "$out" || fail "no \"$text\" in the syslog lines"
done
after=$(mounts)
[ "$before" = "$after" ] || fail "mounts changed: $(diff <(echo "$before") <(echo "$after"))"
left=$(marked)
[ -z "$left" ] || fail "processes left running: $(ps -o pid,comm -p "$(paste -sd, <<<"$left")" | tail -n +2)"
exit "$fails"
