#!/bin/sh
# The program's real tray on a virtual display and a private session bus with
# an unlocked keyring: "Quit" chosen through the indicator's exported menu
# ends the process with exit code 0 and nothing on standard error.
# Exits 77 (skipped) when the display, bus or keyring cannot start here.
set -u
program="$1"
. "$(dirname "$0")/../support/e2e_session.sh"
e2e_inner || e2e_session "$@"

unlock_keyring
"$program" 2>"$WORK/err" &
pid=$!
trap 'end $pid' EXIT
layout=""
menu_shown() { layout=$(tray_layout); }
until_true menu_shown || failed "the tray menu never appeared"
case "$layout" in
*"'Show Corvane'"*"'Quit'"*) ;;
*) failed "unexpected menu: $layout" ;;
esac
quit_id=$(printf '%s\n' "$layout" | sed -n "s/.*<(\([0-9]*\), {'label': <'Quit'>.*/\1/p")
[ -n "$quit_id" ] || failed "no Quit entry in: $layout"
gdbus call --session --dest com.halvorn.corvane.desktop \
    --object-path /org/ayatana/NotificationItem/main_tray/Menu \
    --method com.canonical.dbusmenu.Event "$quit_id" clicked "<int32 0>" 0 >/dev/null || exit 1
ended() { ! kill -0 "$pid" 2>/dev/null; }
until_true ended || failed "Quit did not end the program"
wait "$pid"
status=$?
pid=""
[ "$status" -eq 0 ] || failed "exit code $status"
# A keyring slowed by a loaded machine may make start-up say that it waits on it;
# a machine without a GPU is told once that the page is drawn without compositing.
grep -v -e '^db: waiting for the keyring' -e '^window: no GPU to draw with' "$WORK/err" >"$WORK/err.rest" || true
[ ! -s "$WORK/err.rest" ] || failed "standard error was not empty:"
exit 0
