#!/bin/sh
# Runs a test program inside a private session bus, in a temporary home,
# with an unlocked gnome-keyring; with --bare first, with the bus alone (the
# keyring may still be activated, but it has no unlocked collection and no
# display for its prompt). Exits 77 (skipped) with the reason where this
# cannot be set up on this machine.
set -u
mode=keyring
if [ "${1:-}" = "--bare" ]; then
    mode=bare
    shift
fi
prog="$1"
shift
for tool in dbus-run-session dbus-daemon gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No display: a keyring prompt must fail rather than wait for a person.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
if ! dbus-run-session -- true 2>/dev/null; then
    echo "skipped: dbus-run-session cannot start a session bus here"
    exit 77
fi
export CORVANE_PRIVATE_BUS="$mode"
if [ "$mode" = bare ]; then
    exec dbus-run-session -- "$prog" "$@"
fi
# The daemon ends with the session bus when the program is done.
exec dbus-run-session -- sh -c '
    if ! printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
        echo "skipped: gnome-keyring-daemon did not start"
        exit 77
    fi
    exec "$0" "$@"' "$prog" "$@"
