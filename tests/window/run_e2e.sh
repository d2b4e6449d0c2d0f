#!/bin/sh
# Runs the end-to-end window tests on a virtual display: the bridge, a start
# held by the key store, a launch (and a third one) while the first instance
# ends, each once with a private session bus and once with no bus at all (the
# lock-file road), then the built-in console.
set -e
test_bin="$1"
on_display="$(dirname "$0")/../support/on_display.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
# Only read by sanitizer builds: what the system libraries keep until exit is not ours.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:fast_unwind_on_malloc=0:malloc_context_size=20${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$(dirname "$0")/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# No window: calls handed to the main loop.
"$test_bin" --gtest_filter='MainThreadCalls.*'
# WebKit takes a URI scheme once per process: each test runs on its own.
bridge=--gtest_filter=WindowEndToEnd.BridgeEventsOriginsAndSecondLaunch
sh "$on_display" 1600x1000 dbus-run-session -- "$test_bin" "$bridge"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  sh "$on_display" 1600x1000 "$test_bin" "$bridge"
held=--gtest_filter=WindowEndToEnd.ASecondLaunchIsAnsweredWhileTheKeyStoreHoldsStartUp
sh "$on_display" 1600x1000 dbus-run-session -- "$test_bin" "$held"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  sh "$on_display" 1600x1000 "$test_bin" "$held"
ending=--gtest_filter=WindowEndToEnd.ALaunchWhileTheFirstIsEndingStartsOnlyAfterIt
sh "$on_display" 1600x1000 dbus-run-session -- "$test_bin" "$ending"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  sh "$on_display" 1600x1000 "$test_bin" "$ending"
third=--gtest_filter=WindowEndToEnd.AThirdLaunchWhileTheSecondWaitsGoesToTheCopyThatRuns
sh "$on_display" 1600x1000 dbus-run-session -- "$test_bin" "$third"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  sh "$on_display" 1600x1000 "$test_bin" "$third"
sh "$on_display" 1600x1000 dbus-run-session -- "$test_bin" \
  --gtest_filter=WindowEndToEnd.ConsoleOffersEveryCommandAndShowsWhatHappened
