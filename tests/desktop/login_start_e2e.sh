#!/bin/sh
# The real program started at login ("--autostart") on a virtual display and a
# private session bus with an unlocked keyring, then launched again with an
# argument it does not know (a launcher's file or URL):
# - with no status-notifier host the window shows minimised (the WM_HINTS
#   initial state is iconic), and the second launch exits 0 with one line;
# - with a watcher whose host is registered (python3-dbusmock) the window
#   stays hidden in the tray until the second launch brings it forward.
# Exits 77 (skipped) when the display, bus, keyring or tools are missing.
set -u
program="$1"
if [ -z "${CORVANE_LOGIN_E2E_INNER:-}" ]; then
    for tool in Xvfb dbus-run-session gnome-keyring-daemon xprop xwininfo gdbus; do
        command -v "$tool" >/dev/null || exit 77
    done
    /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || exit 77
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/run" && chmod 700 "$work/run"
    export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
    export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
    export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
    export LSAN_OPTIONS="suppressions=$(dirname "$0")/../window/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="suppressions=$(dirname "$0")/../window/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    CORVANE_LOGIN_E2E_INNER=1 WORK="$work" sh "$(dirname "$0")/../support/on_display.sh" 1600x1000 \
        dbus-run-session -- sh "$0" "$@" 2>"$work/bus.log"
    code=$?
    [ "$code" -eq 0 ] || cat "$work/bus.log" >&2
    exit "$code"
fi

echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
pid=""
mock=""
stop() {
    [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    [ -z "$mock" ] || { kill "$mock" 2>/dev/null; wait "$mock" 2>/dev/null; }
    pid="" mock=""
}
trap stop EXIT
failed() {
    echo "$*" >&2
    [ ! -f "$WORK/err" ] || cat "$WORK/err" >&2
    exit 1
}
# until COMMAND...: true once it succeeds, within about 30 seconds.
until_true() {
    for _ in $(seq 1 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
minimised() { xprop -name Corvane WM_HINTS 2>/dev/null | grep -q 'Initial state is Iconic State'; }
viewable() { xwininfo -name Corvane 2>/dev/null | grep -q 'Map State: IsViewable'; }
started() {
    gdbus call --session --dest com.halvorn.corvane.desktop \
        --object-path /org/ayatana/NotificationItem/main_tray/Menu \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]" >/dev/null 2>&1
}
# again EXPECTED-LINE ARG...: a second launch that ends with 0 and says it ignored ARG...
again() {
    line="$1"
    shift
    "$program" "$@" >"$WORK/out2" 2>"$WORK/err2"
    code=$?
    [ "$code" -eq 0 ] || failed "the second launch ended with $code: $(cat "$WORK/err2")"
    [ "$(cat "$WORK/err2")" = "$line" ] || failed "the second launch said: $(cat "$WORK/err2")"
}

# No tray host: nothing else could show the window, so it waits minimised.
"$program" --autostart 2>"$WORK/err" &
pid=$!
until_true minimised || failed "the login start's window never showed minimised"
again 'corvane: ignoring an unknown argument: "file:///tmp/track.kml"' file:///tmp/track.kml
stop

# A registered host: the login start stays in the tray until launched again.
/usr/bin/python3 -m dbusmock --session org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher >"$WORK/mock.log" 2>&1 &
mock=$!
mock_call() {
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method "$@" >/dev/null 2>&1
}
until_true mock_call org.freedesktop.DBus.Mock.AddProperty org.kde.StatusNotifierWatcher \
    IsStatusNotifierHostRegistered "<true>" || failed "the watcher mock did not start: $(cat "$WORK/mock.log")"
mock_call org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher \
    RegisterStatusNotifierItem s "" "" || failed "the watcher mock took no method"
"$program" --autostart 2>"$WORK/err" &
pid=$!
until_true started || failed "the program never started"
viewable && failed "the login start's window showed although a tray holds it"
again 'corvane: ignoring unknown arguments: "--bogus" "track.kml"' --bogus track.kml
until_true viewable || failed "the second launch did not bring the window forward"
exit 0
