#!/bin/sh
# The real program's first start in a session whose keyring has no default
# collection: gnome-keyring asks to create one on a prompter that holds the
# prompt until this test lets it go, and then cancels it. Launched again from
# the menu meanwhile, the second launch is answered while the prompt is still
# up (it ends with 0 before the first start goes on); once the prompt is
# cancelled the key goes to the user-only file and the window shows.
# Exits 77 (skipped) when the display, bus, keyring or gcr's typelib are missing.
set -u
program="$1"
. "$(dirname "$0")/../support/e2e_session.sh"
if ! e2e_inner; then
    e2e_needs xwininfo gdbus
    /usr/bin/python3 -c "import gi; gi.require_version('Gcr', '3')" 2>/dev/null || exit 77
    # The session's data folder is empty: the keyring daemon, which keeps its
    # keyrings there, starts with none.
    e2e_session "$@"
fi

pid="" prompter=""
trap 'end $pid $prompter' EXIT
logs="$WORK/prompter.log"

/usr/bin/python3 "$(dirname "$0")/held_prompter.py" >"$WORK/prompter" 2>"$WORK/prompter.log" &
prompter=$!
until_true test -s "$WORK/prompter" || failed "the prompter did not start"
GNOME_KEYRING_TEST_PROMPTER=$(head -n 1 "$WORK/prompter") \
    gnome-keyring-daemon --replace --components=secrets >/dev/null 2>&1 || exit 77
: >"$WORK/err"
"$program" 2>"$WORK/err" &
pid=$!
until_true grep -q '^prompting$' "$WORK/prompter" ||
    failed "the keyring never asked to create one"
until_true grep -q '^db: waiting for the keyring' "$WORK/err" ||
    failed "the first start never waited for the keyring's prompt"
"$program" --from-the-menu 2>"$WORK/err2"
code=$?
grep -q 'prompt to create a keyring .* was cancelled' "$WORK/err" &&
    failed "the second launch was answered only after the prompt"
[ "$code" -eq 0 ] || failed "the second launch ended with $code: $(cat "$WORK/err2")"
# Only now is the prompt let go of: cancelled.
kill -USR1 "$prompter"
until_true grep -q 'prompt to create a keyring .* was cancelled' "$WORK/err" ||
    failed "the prompt was never cancelled"
until_true viewable || failed "the window never showed"
# The tray's menu answers once start-up is done and SIGTERM ends the program cleanly.
until_true tray_layout >/dev/null || failed "start-up never finished"
kill "$pid"
wait "$pid"
code=$?
pid=""
[ "$code" -eq 0 ] || failed "the first start ended with $code"
exit 0
