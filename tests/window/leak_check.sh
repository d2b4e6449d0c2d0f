#!/bin/sh
# The sanitizer build's leak checker, with the suppressions the window tests
# use, still reports a GLib string that our own code never frees.
set -u
program="$1"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    "$program" >/dev/null 2>"$err"
code=$?
if [ "$code" -eq 0 ] || ! grep -q 'Direct leak of 16 byte(s) in 1 object(s)' "$err"; then
    echo "our unfreed string was not reported (exit code $code):" >&2
    cat "$err" >&2
    exit 1
fi
exit 0
