#!/usr/bin/env bash
# The alert rules pass promtool's check, and their unit tests (every *.yml of
# TEST_DIR, each naming the rules as kel-board-daemons.rules.yml) pass
# promtool test rules. promtool finds a test's rule_files relative to the test
# file, so the rules and the tests are copied side by side into a scratch
# directory. Skips without promtool (Debian's prometheus package).
# Usage: alert_rules_test.sh RULES_FILE TEST_DIR
set -euo pipefail
rules=$1 tests=$2
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
    echo "SKIP: no promtool (package prometheus)"
    exit 77
fi
. "$(dirname "$0")/ops_lib.sh"

"$promtool" --version 2>&1 | head -n 1
"$promtool" check rules "$rules" || fail "promtool check rules $rules"

cp "$rules" "$work/kel-board-daemons.rules.yml"
shopt -s nullglob
files=("$tests"/*.yml)
[ ${#files[@]} -gt 0 ] || fail "no rule tests in $tests"
for f in "${files[@]}"; do
    grep -q '^rule_files: \[kel-board-daemons.rules.yml\]$' "$f" ||
        fail "$(basename "$f") does not load kel-board-daemons.rules.yml"
    cp "$f" "$work/"
done
(cd "$work" && "$promtool" test rules "${files[@]##*/}") || fail "promtool test rules"

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "PASS"
