#!/bin/sh
# The sanitizer build's leak checker, with the suppressions the window tests
# use, still reports the GLib strings that our own code never frees: one made
# by our code alone, one in our handler of a WebKit signal.
set -u
program="$1"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
# WebKit's settings read the display's font defaults.
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    sh "$(dirname "$0")/../support/on_display.sh" 640x480 "$program" >/dev/null 2>"$err"
code=$?
[ "$code" -ne 77 ] || { echo "skipped: no virtual display (Xvfb)"; exit 77; }
failed=0
# "not freed by us" and "not freed by our WebKit signal handler", with their ends.
for size in 16 39; do
    grep -q "Direct leak of $size byte(s) in 1 object(s)" "$err" || failed=1
done
grep -q "in .*on_enable_javascript" "$err" || failed=1
if [ "$code" -eq 0 ] || [ "$failed" = 1 ]; then
    echo "our unfreed strings were not both reported (exit code $code):" >&2
    cat "$err" >&2
    exit 1
fi
exit 0
