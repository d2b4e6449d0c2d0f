#!/bin/sh
# Runs a test program inside a private session bus with an unlocked
# gnome-keyring, in a temporary home. Exits 77 (skipped) with the reason
# where no such keyring can be started on this machine.
set -u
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
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
if ! dbus-run-session -- true 2>/dev/null; then
    echo "skipped: dbus-run-session cannot start a session bus here"
    exit 77
fi
# The daemon ends with the session bus when the program is done.
CORVANE_PRIVATE_KEYRING=1 exec dbus-run-session -- sh -c '
    if ! printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
        echo "skipped: gnome-keyring-daemon did not start"
        exit 77
    fi
    exec "$0" "$@"' "$prog" "$@"
