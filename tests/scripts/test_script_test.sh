#!/usr/bin/env bash
# scripts/test against stand-ins for the set-up, cmake and ctest: under CI a
# test that did not run (skipped, or disabled with DISABLED_) fails the run, as
# in its --repeat rounds; outside CI neither does.
set -euo pipefail
script="$1"
. "$(dirname "$0")/stand_ins.sh"
script_in_tree "$script" test
printf '#!/bin/sh\nexit 0\n' >"$work/top/scripts/setup"
for tool in cmake pulseaudio stress-ng; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"
done
# ctest: prints the summary in $work/summary, as ctest ends a run that passed.
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
echo "100% tests passed, 0 tests failed out of 2"
cat "$STUB_DIR/summary"
exit 0
STUB
chmod +x "$work/bin/"* "$work/top/scripts/setup"

# outcome CI ARGS...: the exit status of scripts/test; its standard error in $work/err
outcome() {
  local ci="$1" code=0
  shift
  CI="$ci" bash "$work/top/scripts/test" "$@" >/dev/null 2>"$work/err" || code=$?
  echo "$code"
}

while IFS='|' read -r status line; do
  printf 'The following tests did not run:\n\t%s\n' "$line" >"$work/summary"
  check "under CI a $status test fails the run" '[ "$(outcome true)" = 1 ]'
  check "it names the $status test" 'grep -qF "${line#*- }" "$work/err"'
  check "under CI a $status test fails a --repeat round" '[ "$(outcome true --repeat 1)" = 1 ]'
  check "outside CI a $status test is no failure" '[ "$(outcome false)" = 0 ]'
  check "outside CI a $status test fails no --repeat round" '[ "$(outcome false --repeat 1)" = 0 ]'
done <<'CASES'
skipped|  3 - Tcp.ReachesAPeer (Skipped)
disabled|  2 - Tcp.DISABLED_ReachesAPeer (Disabled)
CASES

: >"$work/summary"
check "under CI a full run passes" '[ "$(outcome true)" = 0 ]'
exit "$failed"
