#!/bin/sh
# Usage: run_region_bench.sh <build>/bench/regions/region_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
"$(dirname "$0")/../../tests/support/on_display.sh" 1280x800 dbus-run-session -- "$1" 2>/dev/null
