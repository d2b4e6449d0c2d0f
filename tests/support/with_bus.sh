#!/bin/sh
# Runs a test program on private D-Bus buses, so that nothing on this
# machine's own buses is seen or changed, and stops them after it.
#
#   with_bus.sh [options] program [arguments...]
#
#   --system          a private bus that stands in for the system bus
#   --bluez           python3-dbusmock's BlueZ on it, with no adapters
#   --bluez-device ADDRESS NAME
#                     the same with adapter hci0 ("corvane") holding this
#                     device; may be given more than once
#   --session         a private session bus that starts no services (a
#                     desktop's own daemons must not answer here)
#   --notifications   python3-dbusmock's notification daemon on it
#   --keyring         a session bus with the usual services, in a temporary
#                     home, with an unlocked gnome-keyring
#   --keyring-bare    the same without unlocking it: the keyring may still be
#                     started, but it has no unlocked collection and no
#                     display for its prompt
#   --desktop         a session bus with the usual services, with the data,
#                     config and cache folders in a temporary folder
#   --display SIZE    a virtual display (Xvfb) of SIZE, e.g. 1600x1000, for
#                     a window; WebKit draws without compositing
#
# Exits 77 (skipped), saying why, where a bus or a mock cannot start here.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bus.XXXXXX") || exit 1
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT
# Only read by sanitizer builds: what GLib, GIO and the display libraries keep
# until exit (messages their D-Bus worker thread still holds among them) is not ours.
LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../window" && pwd)/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
UBSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../window" && pwd)/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS UBSAN_OPTIONS
trap 'exit 1' INT TERM

skip() {
    echo "skipped: $*"
    exit 77
}

system="" bluez="" session="" notifications="" keyring="" desktop="" display=""
while [ $# -gt 0 ]; do
    case "$1" in
    --system) system=1 ;;
    --bluez) system=1 bluez=1 ;;
    --bluez-device)
        [ $# -ge 3 ] || { echo "--bluez-device takes an address and a name" >&2; exit 2; }
        system=1 bluez=1
        printf '%s\n%s\n' "$2" "$3" >>"$dir/devices"
        shift 2
        ;;
    --session) session=1 ;;
    --notifications) session=1 notifications=1 ;;
    --keyring) keyring=keyring ;;
    --keyring-bare) keyring=bare ;;
    --desktop) desktop=1 ;;
    --display)
        [ $# -ge 2 ] || { echo "--display takes a size" >&2; exit 2; }
        display="$2"
        shift
        ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
    shift
done
[ $# -gt 0 ] || { echo "no program to run" >&2; exit 2; }
if { [ -n "$session" ] && [ -n "$keyring$desktop" ]; } || { [ -n "$keyring" ] && [ -n "$desktop$display" ]; }; then
    echo "--session, --keyring and --desktop each bring their own session bus" >&2
    exit 2
fi

for tool in dbus-daemon gdbus; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
# Plain malloc for GLib's values, so that the leak checker of a sanitizer
# build sees a GVariant we never release.
export G_SLICE=always-malloc

# started PID: stopped at the end, the last started first.
started() {
    pids="$1 $pids"
}

# answers BUS DEST PATH METHOD: true once the call succeeds, within about ten seconds.
answers() {
    for _ in $(seq 1 100); do
        gdbus call "--$1" --dest "$2" --object-path "$3" --method "$4" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# Debian's dbusmock lives under the system Python.
mock() {
    [ -x /usr/bin/python3 ] || skip "python3 is not installed"
    /usr/bin/python3 -m dbusmock "$@" >>"$dir/mock.log" 2>&1 &
    started $!
}

if [ -n "$system" ]; then
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system"
    dbus-daemon --session --nofork --nopidfile --address="$DBUS_SYSTEM_BUS_ADDRESS" &
    started $!
    # With BlueZ, the mock's answer below shows that both are up.
    [ -n "$bluez" ] ||
        answers system org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId ||
        skip "the private system bus did not start"
fi
if [ -n "$bluez" ]; then
    mock --system --template bluez5
    answers system org.bluez / org.freedesktop.DBus.ObjectManager.GetManagedObjects ||
        { cat "$dir/mock.log" >&2; skip "the BlueZ mock did not start"; }
fi
if [ -f "$dir/devices" ]; then
    gdbus call --system --dest org.bluez --object-path /org/bluez \
        --method org.bluez.Mock.AddAdapter hci0 corvane >/dev/null || exit 1
    while IFS= read -r address && IFS= read -r name; do
        gdbus call --system --dest org.bluez --object-path /org/bluez \
            --method org.bluez.Mock.AddDevice hci0 "$address" "$name" >/dev/null || exit 1
    done <"$dir/devices"
fi

if [ -n "$session" ]; then
    # No service folders: nothing is started on demand.
    cat >"$dir/session.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/session</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session"
    dbus-daemon --config-file="$dir/session.conf" --nofork --nopidfile &
    started $!
    answers session org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId ||
        skip "the private session bus did not start"
fi
if [ -n "$notifications" ]; then
    mock --session --template notification_daemon -p '{"capabilities": "body actions"}'
    answers session org.freedesktop.Notifications /org/freedesktop/Notifications \
        org.freedesktop.Notifications.GetCapabilities ||
        { cat "$dir/mock.log" >&2; skip "the notification mock did not start"; }
fi

# run PROGRAM...: on the virtual display when one was asked for.
run() {
    if [ -z "$display" ]; then
        "$@"
        return
    fi
    command -v Xvfb >/dev/null 2>&1 || skip "Xvfb is not installed"
    export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
    sh "$(dirname "$0")/on_display.sh" "$display" "$@"
}

if [ -n "$desktop" ]; then
    command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session is not installed"
    export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
    run dbus-run-session -- "$@"
    exit $?
fi
if [ -z "$keyring" ]; then
    run "$@"
    exit $?
fi

for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/config" \
    XDG_CACHE_HOME="$dir/home/cache" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No display: a keyring prompt must fail rather than wait for a person.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
dbus-run-session -- true 2>/dev/null || skip "dbus-run-session cannot start a session bus here"
export CORVANE_PRIVATE_BUS="$keyring"
if [ "$keyring" = bare ]; then
    dbus-run-session -- "$@"
    exit $?
fi
# The keyring daemon ends with the session bus when the program is done.
dbus-run-session -- sh -c '
    if ! printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
        echo "skipped: gnome-keyring-daemon did not start"
        exit 77
    fi
    exec "$@"' sh "$@"
exit $?
