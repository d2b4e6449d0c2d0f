#!/bin/sh
# Runs a test program against a private PulseAudio daemon with a null sink,
# so real sound flows without a sound card. Works as root (CI runs as root).
# With CORVANE_SOUND_SERVER=pipewire the program runs against a private
# PipeWire and its PulseAudio service instead (tests/support/with_pipewire.sh).
set -u
if [ "${CORVANE_SOUND_SERVER:-pulseaudio}" = pipewire ]; then
    exec "$(dirname "$0")/../support/with_pipewire.sh" "$@"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-pulse.XXXXXX") || exit 1
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

stop() {
    # A test that stops the daemon (SIGSTOP) may die before it lets it go on.
    kill -CONT "$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null)" 2>/dev/null
    pulseaudio --kill 2>/dev/null
    rm -rf "$dir"
}
trap stop EXIT INT TERM

# Without norewinds=1 the monitor loses audio.
if ! pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=stderr --log-level=error \
    -L module-native-protocol-unix \
    -L "module-null-sink sink_name=radio rate=48000 channels=1 norewinds=1"; then
    echo "could not start pulseaudio" >&2
    exit 1
fi
# The socket appears once the daemon is ready (slowly on a busy machine).
i=0
while [ ! -S "$XDG_RUNTIME_DIR/pulse/native" ] && [ $i -lt 1200 ]; do
    sleep 0.05
    i=$((i + 1))
done
"$@"
