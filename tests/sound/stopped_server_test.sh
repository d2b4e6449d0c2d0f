#!/bin/sh
# A program that dies while the sound server's daemons are stopped (SIGSTOP):
# the wrapper gives back its failure at once and leaves nothing behind.
#   stopped_server_test.sh WRAPPER
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-wrapper-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
TMPDIR="$tmp" "$1" sh -c '
    kill -STOP "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" || exit 1
    if [ -n "${CORVANE_TEST_PIPEWIRE_PID:-}" ]; then
        kill -STOP "$CORVANE_TEST_PIPEWIRE_PID" || exit 1
    fi
    exit 3'
rc=$?
if [ "$rc" -ne 3 ]; then
    echo "the wrapper returned $rc, not the program's 3" >&2
    exit 1
fi
if [ -n "$(ls -A "$tmp")" ]; then
    echo "the wrapper left behind: $(ls -A "$tmp")" >&2
    exit 1
fi
