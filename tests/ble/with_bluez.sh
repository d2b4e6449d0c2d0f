#!/bin/sh
# Runs a test program against a mock BlueZ (python3-dbusmock's bluez5
# template) on a private bus that stands in for the system bus. The mock
# starts without adapters; the tests add what they need. With --no-bluez
# first, the bus has no BlueZ on it at all. Exits 77 (skipped) when the bus
# or the mock cannot be started here.
set -u
no_bluez=""
if [ "${1:-}" = "--no-bluez" ]; then
    no_bluez=1
    shift
fi
dir=$(mktemp -d)
bus=""
mock=""
cleanup() {
    [ -n "$mock" ] && kill "$mock" 2>/dev/null && wait "$mock" 2>/dev/null
    [ -n "$bus" ] && kill "$bus" 2>/dev/null && wait "$bus" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

command -v dbus-daemon >/dev/null && command -v gdbus >/dev/null || exit 77
[ -x /usr/bin/python3 ] || exit 77
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
export DBUS_SYSTEM_BUS_ADDRESS
# Plain malloc for GLib's values, so the leak checker of a sanitizer build
# sees a GVariant we never release.
G_SLICE=always-malloc
export G_SLICE
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SYSTEM_BUS_ADDRESS" &
bus=$!
if [ -n "$no_bluez" ]; then
    ready=""
    for _ in $(seq 1 100); do
        if gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetId >/dev/null 2>&1; then
            ready=1
            break
        fi
        sleep 0.1
    done
    [ -n "$ready" ] || exit 77
    "$@"
    exit $?
fi
# Debian's dbusmock lives under the system Python.
/usr/bin/python3 -m dbusmock --system --template bluez5 >"$dir/mock.log" 2>&1 &
mock=$!

ready=""
for _ in $(seq 1 100); do
    if gdbus call --system --dest org.bluez --object-path / \
        --method org.freedesktop.DBus.ObjectManager.GetManagedObjects >/dev/null 2>&1; then
        ready=1
        break
    fi
    sleep 0.1
done
[ -n "$ready" ] || { cat "$dir/mock.log" >&2; exit 77; }

"$@"
