#!/bin/sh
# A start-up failure with standard error going to a file, as in a start from
# the menu or at login: the failure is on standard error and in a dialog
# titled "Corvane" that stays up until it is closed.
# Exits 77 (skipped) without Xvfb or xwininfo.
set -u
program="$1"
if [ -z "${CORVANE_FAILURE_E2E_INNER:-}" ]; then
    command -v Xvfb >/dev/null && command -v xwininfo >/dev/null || exit 77
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The app data folder cannot be made: where its parent should be is a file.
    : >"$work/data"
    export HOME="$work" XDG_RUNTIME_DIR="$work" XDG_DATA_HOME="$work/data"
    export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" NO_AT_BRIDGE=1 GTK_A11Y=none
    export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="suppressions=$(dirname "$0")/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    CORVANE_FAILURE_E2E_INNER=1 WORK="$work" sh "$(dirname "$0")/../support/on_display.sh" 1280x800 sh "$0" "$@"
    exit $?
fi

"$program" 2>"$WORK/err" &
pid=$!
shown=""
for _ in $(seq 1 300); do
    # The dialog's title, not the class name every GTK window of the program carries.
    xwininfo -root -tree 2>/dev/null | grep -q '^ *0x[0-9a-f]* "Corvane": ' && { shown=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
alive=""
kill -0 "$pid" 2>/dev/null && alive=1
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
grep -q "^Failed to setup app: failed to create $WORK/data/com.halvorn.corvane.desktop: " "$WORK/err" ||
    { echo "standard error did not say why:" >&2; cat "$WORK/err" >&2; exit 1; }
[ -n "$shown" ] || { echo "no dialog appeared" >&2; cat "$WORK/err" >&2; exit 1; }
[ -n "$alive" ] || { echo "the program ended before the dialog was closed" >&2; exit 1; }
exit 0
