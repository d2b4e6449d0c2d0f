#!/bin/sh
# Runs the notification tests on a private session bus that activates nothing:
# first with no notification daemon, then against python3-dbusmock's
# notification daemon. Exits 77 (skipped) when the bus or the mock cannot start.
set -u
test_bin="$1"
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
# No service folders: a desktop's own notification daemon must not start here.
cat >"$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile &
bus=$!
DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
export DBUS_SESSION_BUS_ADDRESS
for _ in $(seq 1 100); do
    [ -S "$dir/bus" ] && break
    sleep 0.05
done

"$test_bin" --gtest_filter='NoDaemon*' || exit 1

# Debian's dbusmock lives under the system Python.
/usr/bin/python3 -m dbusmock --session --template notification_daemon \
    -p '{"capabilities": "body actions"}' >"$dir/mock.log" 2>&1 &
mock=$!
ready=""
for _ in $(seq 1 100); do
    if gdbus call --session --dest org.freedesktop.Notifications \
        --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.GetCapabilities >/dev/null 2>&1; then
        ready=1
        break
    fi
    sleep 0.1
done
[ -n "$ready" ] || { cat "$dir/mock.log" >&2; exit 77; }

"$test_bin" --gtest_filter='-NoDaemon*'
