#!/bin/sh
# Usage: run_resource_bench.sh <build>/bench/window/resource_bench [options]
# The program on a virtual display and a private session bus with an unlocked
# keyring, beside a private PulseAudio daemon whose only sink is a null sink
# (its monitor is the default input), with its data in a temporary folder.
# The options go to the bench: --short for a quick check, --seconds, --settle,
# --orders (see the program).
# WebKit composites as it would on a desktop without a GPU driver: nothing
# here turns compositing off.
set -u
bench=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-resource.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset WEBKIT_DISABLE_COMPOSITING_MODE
# Without an unlocked keyring the key store would wait for its prompt.
"$here/../../tests/sound/with_pulse.sh" \
    "$here/../../tests/support/on_display.sh" 1600x1000 dbus-run-session -- sh -c '
        printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
        exec "$@"' sh "$bench" "$@" 2>"${RESOURCE_BENCH_LOG:-$work/stderr}"
code=$?
[ $code -eq 0 ] || tail -n 20 "$work/stderr" >&2
exit $code
