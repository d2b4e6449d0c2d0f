#!/bin/sh
# on_display.sh WIDTHxHEIGHT PROGRAM [ARG...]: runs PROGRAM on a virtual display
# of its own. The X server picks a free display number itself (-displayfd), so
# tests and suites running side by side never race for one, as `xvfb-run -a`
# can. Exits 77 (skipped) without Xvfb.
set -u
size="$1"
shift
command -v Xvfb >/dev/null 2>&1 || exit 77
dir=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' INT TERM
mkfifo "$dir/number"
# -noreset: by default the server resets when its last client leaves, and a
# client connecting meanwhile (the program while a test's probe just left) is
# refused with "cannot open display".
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/number" 2>"$dir/xvfb.log" &
server=$!
# The number arrives once the server is ready; nothing arrives if it fails.
number=""
read -r number <"$dir/number" || :
if [ -z "$number" ]; then
    cat "$dir/xvfb.log" >&2
    echo "on_display: the virtual display did not start" >&2
    exit 1
fi
DISPLAY=":$number" "$@"
code=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
server=""
exit "$code"
