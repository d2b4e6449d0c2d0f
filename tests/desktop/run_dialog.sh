#!/bin/sh
# Runs the file-dialog tests on a virtual display with no session bus, so the
# dialog is GTK's own and not a portal's. Exits 77 (skipped) without Xvfb.
set -u
command -v Xvfb >/dev/null || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work" GTK_USE_PORTAL=0
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" NO_AT_BRIDGE=1 GTK_A11Y=none
export LSAN_OPTIONS="suppressions=$(dirname "$0")/../window/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$(dirname "$0")/../window/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
sh "$(dirname "$0")/../support/on_display.sh" 1280x1000 "$@"
