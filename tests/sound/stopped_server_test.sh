#!/bin/sh
# A program that dies while the sound server's daemons are stopped (SIGSTOP):
# the wrapper gives back its failure at once, ends the daemons and leaves
# nothing behind.
#   stopped_server_test.sh WRAPPER
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-wrapper-test.XXXXXX") || exit 1
mkdir "$tmp/run" || exit 1
stopped="$tmp/stopped"
cleanup() {
    # Nothing stays stopped, whatever the wrapper did.
    for pid in $(cat "$stopped" 2>/dev/null); do
        kill -CONT "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
STOPPED="$stopped" TMPDIR="$tmp/run" "$1" sh -c '
    pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid") || exit 1
    echo "$pid ${CORVANE_TEST_PIPEWIRE_PID:-}" >"$STOPPED"
    kill -STOP $pid ${CORVANE_TEST_PIPEWIRE_PID:-} || exit 1
    exit 3'
rc=$?
if [ "$rc" -ne 3 ]; then
    echo "the wrapper returned $rc, not the program's 3" >&2
    exit 1
fi
if [ -n "$(ls -A "$tmp/run")" ]; then
    echo "the wrapper left behind: $(ls -A "$tmp/run")" >&2
    exit 1
fi
# A daemon may take a moment to end (pulseaudio --kill does not wait for it).
alive() {
    state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}
for pid in $(cat "$stopped"); do
    i=0
    while alive "$pid"; do
        if [ $i -ge 600 ]; then
            echo "the daemon $pid did not end" >&2
            exit 1
        fi
        sleep 0.05
        i=$((i + 1))
    done
done
