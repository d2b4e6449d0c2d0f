#!/bin/sh
# Runs a test program against a private PipeWire with its PulseAudio service
# (pipewire, wireplumber and pipewire-pulse, as a desktop session starts
# them) and a null sink "radio", the way tests/sound/with_pulse.sh does with
# pulseaudio. Needs the pipewire, wireplumber, pipewire-pulse,
# pulseaudio-utils and dbus packages. The daemons see no sound card and no
# Bluetooth, and talk on a private session bus: a desktop's own sound server
# keeps its devices.
#   tests/support/with_pipewire.sh PROGRAM [ARGS...]
set -u
for tool in pipewire wireplumber pipewire-pulse pactl dbus-daemon; do
    if ! command -v "$tool" >/dev/null; then
        echo "with_pipewire: $tool is not installed" >&2
        exit 1
    fi
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-pipewire.XXXXXX") || exit 1
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
export XDG_STATE_HOME="$dir/home/.local/state"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/wireplumber/main.lua.d" \
    "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d" && chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
unset DBUS_SESSION_BUS_ADDRESS
# Read after the packaged 50-*-config.lua files, before 90-enable-all.lua.
cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/60-corvane-test.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/60-corvane-test.lua"

pids=""
stop() {
    # A test that stops a daemon (SIGSTOP) may die before it lets it go on:
    # a stopped daemon would never take its SIGTERM.
    for pid in $pids; do
        kill "$pid" 2>/dev/null
        kill -CONT "$pid" 2>/dev/null
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap stop EXIT
trap 'exit 1' INT TERM

log="$dir/daemons.log"
# Waits up to 60 s (a busy machine is slow) for a condition.
wait_until() {
    i=0
    until "$@"; do
        if [ $i -ge 1200 ]; then return 1; fi
        sleep 0.05
        i=$((i + 1))
    done
}
# wireplumber gives up without a session bus.
dbus-daemon --session --nofork --print-address=3 3>"$dir/bus" >>"$log" 2>&1 &
pids="$!"
if ! wait_until test -s "$dir/bus"; then
    echo "with_pipewire: dbus-daemon did not start" >&2
    exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus")
export DBUS_SESSION_BUS_ADDRESS
pipewire >>"$log" 2>&1 &
pids="$pids $!"
# For the tests that stop the daemon itself.
export CORVANE_TEST_PIPEWIRE_PID=$!
if ! wait_until test -S "$XDG_RUNTIME_DIR/pipewire-0"; then
    echo "with_pipewire: pipewire did not start" >&2
    cat "$log" >&2
    exit 1
fi
wireplumber >>"$log" 2>&1 &
pids="$pids $!"
pipewire-pulse >>"$log" 2>&1 &
pids="$pids $!"
if ! wait_until pactl info >/dev/null 2>&1; then
    echo "with_pipewire: pipewire-pulse did not answer" >&2
    cat "$log" >&2
    exit 1
fi
# Described as pulseaudio describes its own null sink, which the tests name.
if ! pactl load-module module-null-sink sink_name=radio rate=48000 channels=1 \
    "sink_properties='device.description=\"Null Output\"'" >/dev/null; then
    echo "with_pipewire: could not load the null sink" >&2
    cat "$log" >&2
    exit 1
fi
# The session manager, which links the streams, makes the sink the default
# once it has seen it.
if ! wait_until sh -c 'pactl get-default-sink 2>/dev/null | grep -qx radio'; then
    echo "with_pipewire: wireplumber did not take up the null sink" >&2
    cat "$log" >&2
    exit 1
fi
"$@"
