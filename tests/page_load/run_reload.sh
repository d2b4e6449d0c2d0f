#!/bin/sh
# Runs the page-reload test in a real window on a virtual display with a private session bus.
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
# System libraries behind WebKit keep allocations for the life of the process.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/../window/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$1"
