# Sourced by the end-to-end tests of the real program that need a desktop
# session of their own (tests/*/*_e2e.sh, run as `sh SCRIPT PROGRAM`). The
# script runs twice: first it checks its tools and calls e2e_session, which
# runs it again inside the session; in that second run e2e_inner is true and
# WORK names the session's private folder.

e2e_inner() { [ -n "${CORVANE_E2E_INNER:-}" ]; }

# e2e_needs TOOL...: skipped (77) unless each of the tools is installed.
e2e_needs() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || exit 77
    done
}

# e2e_session ARG...: runs this script again with ARG... on a virtual display
# and a private session bus, with HOME and the XDG folders in a new temporary
# folder (its data folder empty), and exits with its status.
e2e_session() {
    e2e_needs Xvfb dbus-run-session gnome-keyring-daemon
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/run" "$work/data" && chmod 700 "$work/run"
    export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data"
    export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
    export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
    # The sanitizer build's summary of suppressed leaks is not the program's output.
    supp="$(dirname "$0")/../window"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    CORVANE_E2E_INNER=1 WORK="$work" sh "$(dirname "$0")/../support/on_display.sh" 1600x1000 \
        dbus-run-session -- sh "$0" "$@" 2>"$work/bus.log"
    code=$?
    [ "$code" -eq 0 ] || cat "$work/bus.log" >&2
    exit "$code"
}

# The second run's helpers.

# unlock_keyring: gnome-keyring's secrets on the session bus, unlocked;
# skipped (77) where it cannot start.
unlock_keyring() {
    echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
}

# failed MESSAGE...: the test fails, saying MESSAGE, then the program's
# standard error ($WORK/err) and the files named in $logs, where they exist.
logs=""
failed() {
    echo "$*" >&2
    for log in "$WORK/err" $logs; do
        [ ! -f "$log" ] || cat "$log" >&2
    done
    exit 1
}

# until_true COMMAND...: true once it succeeds, within about 60 seconds.
until_true() {
    for _ in $(seq 1 600); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# end PID...: ends those of these processes still running and waits for them.
end() {
    for p in "$@"; do
        kill "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
}

# tray_layout: the tray menu's layout, once the program has exported it.
tray_layout() {
    gdbus call --session --dest com.halvorn.corvane.desktop \
        --object-path /org/ayatana/NotificationItem/main_tray/Menu \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]" 2>/dev/null
}

# viewable: the main window is mapped.
viewable() { xwininfo -name Corvane 2>/dev/null | grep -q 'Map State: IsViewable'; }
