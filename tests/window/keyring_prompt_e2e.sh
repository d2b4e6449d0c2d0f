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
if [ -z "${CORVANE_PROMPT_E2E_INNER:-}" ]; then
    for tool in Xvfb dbus-run-session gnome-keyring-daemon xwininfo gdbus; do
        command -v "$tool" >/dev/null || exit 77
    done
    /usr/bin/python3 -c "import gi; gi.require_version('Gcr', '3')" 2>/dev/null || exit 77
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/run" "$work/data" && chmod 700 "$work/run"
    # The keyring daemon keeps its keyrings under the data folder: none there.
    export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
    export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
    export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
    export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="suppressions=$(dirname "$0")/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    CORVANE_PROMPT_E2E_INNER=1 WORK="$work" sh "$(dirname "$0")/../support/on_display.sh" 1600x1000 \
        dbus-run-session -- sh "$0" "$@" 2>"$work/bus.log"
    code=$?
    [ "$code" -eq 0 ] || cat "$work/bus.log" >&2
    exit "$code"
fi

pid="" prompter=""
stop() {
    [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    [ -z "$prompter" ] || { kill "$prompter" 2>/dev/null; wait "$prompter" 2>/dev/null; }
}
trap stop EXIT
failed() {
    echo "$*" >&2
    cat "$WORK/err" "$WORK/prompter.log" >&2
    exit 1
}
# until COMMAND...: true once it succeeds, within about 60 seconds.
until_true() {
    for _ in $(seq 1 600); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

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
until_true sh -c 'xwininfo -name Corvane 2>/dev/null | grep -q "Map State: IsViewable"' ||
    failed "the window never showed"
# The tray's menu answers once start-up is done and SIGTERM ends the program cleanly.
until_true gdbus call --session --dest com.halvorn.corvane.desktop \
    --object-path /org/ayatana/NotificationItem/main_tray/Menu \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]" >/dev/null 2>&1 ||
    failed "start-up never finished"
kill "$pid"
wait "$pid"
code=$?
pid=""
[ "$code" -eq 0 ] || failed "the first start ended with $code"
exit 0
