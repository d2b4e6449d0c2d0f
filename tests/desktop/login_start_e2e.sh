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
. "$(dirname "$0")/../support/e2e_session.sh"
if ! e2e_inner; then
    e2e_needs xprop xwininfo gdbus
    /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || exit 77
    e2e_session "$@"
fi

unlock_keyring
pid=""
mock=""
stop() {
    end $pid $mock
    pid="" mock=""
}
trap stop EXIT
minimised() { xprop -name Corvane WM_HINTS 2>/dev/null | grep -q 'Initial state is Iconic State'; }
started() { tray_layout >/dev/null; }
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
