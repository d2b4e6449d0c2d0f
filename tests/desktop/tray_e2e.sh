#!/bin/sh
# The program's real tray on a virtual display and a private session bus with
# an unlocked keyring: "Quit" chosen through the indicator's exported menu
# ends the process with exit code 0 and nothing on standard error.
# Exits 77 (skipped) when the display, bus or keyring cannot start here.
set -u
program="$1"
if [ -z "${CORVANE_TRAY_E2E_INNER:-}" ]; then
    command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null &&
        command -v gnome-keyring-daemon >/dev/null || exit 77
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/run" && chmod 700 "$work/run"
    export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
    export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
    export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
    # The sanitizer build's summary of suppressed leaks is not the program's output.
    export LSAN_OPTIONS="suppressions=$(dirname "$0")/../window/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="suppressions=$(dirname "$0")/../window/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    CORVANE_TRAY_E2E_INNER=1 WORK="$work" sh "$(dirname "$0")/../support/on_display.sh" 1600x1000 \
        dbus-run-session -- sh "$0" "$@" 2>"$work/bus.log"
    code=$?
    [ "$code" -eq 0 ] || cat "$work/bus.log" >&2
    exit "$code"
fi

echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
"$program" 2>"$WORK/err" &
pid=$!
menu=/org/ayatana/NotificationItem/main_tray/Menu
layout=""
for _ in $(seq 1 300); do
    layout=$(gdbus call --session --dest com.halvorn.corvane.desktop --object-path "$menu" \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]" 2>/dev/null) && break
    sleep 0.1
done
[ -n "$layout" ] || { echo "the tray menu never appeared" >&2; kill "$pid"; exit 1; }
case "$layout" in
*"'Show Corvane'"*"'Quit'"*) ;;
*) echo "unexpected menu: $layout" >&2; kill "$pid"; exit 1 ;;
esac
quit_id=$(printf '%s\n' "$layout" | sed -n "s/.*<(\([0-9]*\), {'label': <'Quit'>.*/\1/p")
[ -n "$quit_id" ] || { echo "no Quit entry in: $layout" >&2; kill "$pid"; exit 1; }
gdbus call --session --dest com.halvorn.corvane.desktop --object-path "$menu" \
    --method com.canonical.dbusmenu.Event "$quit_id" clicked "<int32 0>" 0 >/dev/null || exit 1
status=""
for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; status=$?; break; }
    sleep 0.1
done
[ -n "$status" ] || { echo "Quit did not end the program" >&2; kill "$pid"; exit 1; }
[ "$status" -eq 0 ] || { echo "exit code $status" >&2; cat "$WORK/err" >&2; exit 1; }
# A keyring slowed by a loaded machine may make start-up say that it waits on it;
# a machine without a GPU is told once that the page is drawn without compositing.
grep -v -e '^db: waiting for the keyring' -e '^window: no GPU to draw with' "$WORK/err" >"$WORK/err.rest" || true
[ ! -s "$WORK/err.rest" ] || { echo "standard error was not empty:" >&2; cat "$WORK/err" >&2; exit 1; }
exit 0
