#!/bin/sh
# Runs the end-to-end window test on a virtual display: once with a private
# session bus, once with no bus at all (the lock-file road).
set -e
test_bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$test_bin"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$test_bin"
