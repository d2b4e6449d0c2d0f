#!/bin/sh
# Usage: run_bridge_bench.sh <build>/bench/window/bridge_bench [turns]
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
bench="$1"
shift
"$(dirname "$0")/../../tests/support/on_display.sh" 1600x1000 dbus-run-session -- "$bench" "$@" 2>/dev/null
