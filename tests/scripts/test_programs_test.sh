#!/usr/bin/env bash
# cmake/test_programs.cmake lists the programs a build's tests run, from test
# files like those CMake writes; scripts/test --sanitize builds exactly those,
# and fails when one of them is missing after its build (a wrapper script
# would report a missing program as skipped).
set -euo pipefail
top="$1"
real_cmake="$(command -v cmake)"
. "$(dirname "$0")/stand_ins.sh"
list="$top/cmake/test_programs.cmake"

# A build folder with a direct program, one run by a wrapper, one shared by
# two tests, a slow one, a real-sound one and a file outside the build.
build="$work/build"
mkdir -p "$build/tests/a" "$build/tests/a/deep"
cat >"$build/CTestTestfile.cmake" <<EOF
subdirs("tests/a")
EOF
cat >"$build/tests/a/CTestTestfile.cmake" <<EOF
add_test([=[a_tests]=] "$build/tests/a/a_tests")
set_tests_properties([=[a_tests]=] PROPERTIES  TIMEOUT "1200")
add_test([=[a_bus]=] "sh" "$top/tests/support/with_bus.sh" "--bluez-device" "00:1A" "  TH " "$build/tests/a/a_bus_tests" "--gtest_filter=Bus.*")
add_test([=[a_bus_other]=] "sh" "$top/tests/support/with_bus.sh" "$build/tests/a/a_bus_tests" "--gtest_filter=Other.*")
add_test([=[a_slow]=] "$build/tests/a/a_slow_tests")
add_test([=[a_slow_too]=] "$build/tests/a/a_slow_too_tests")
set_tests_properties([=[a_slow]=] [=[a_slow_too]=] PROPERTIES  LABELS "slow" TIMEOUT "900")
add_test([=[a_pulse]=] "$top/tests/sound/with_pulse.sh" "$build/tests/a/a_pulse_tests")
subdirs("deep")
EOF
cat >"$build/tests/a/deep/CTestTestfile.cmake" <<EOF
add_test([=[deep_timing]=] "/usr/bin/python3" "$top/check.py" "--encoder" "$build/tools/encode" "--modes" "$top/modes.json")
set_tests_properties([=[deep_timing]=] PROPERTIES  LABELS "fast;sound")
EOF

listing() { "$real_cmake" "-DBUILD=$build" "$@" -P "$list"; }
out="$(listing -DLABEL_EXCLUDE=slow)"
while IFS='|' read -r what line; do
  check "$what" 'grep -qxF "$line" <<<"$out"'
done <<'CASES'
a test run directly is listed|test a_tests
a test run by a wrapper is listed|test a_bus
a test in a nested folder is listed|test deep_timing
a program run directly is listed|program tests/a/a_tests
a program run by a wrapper is listed, among other arguments|program tests/a/a_bus_tests
a program named as an option's value is listed|program tools/encode
a real-sound program is listed unless left out by name|program tests/a/a_pulse_tests
CASES
check "each test is listed once, the slow ones left out" '[ "$(grep -c "^test " <<<"$out")" = 5 ]'
check "a program two tests run is listed once" '[ "$(grep -c "^program tests/a/a_bus_tests$" <<<"$out")" = 1 ]'
check "a program only slow tests run is left out" '! grep -q "slow" <<<"$out"'
check "files outside the build are not programs of it" '! grep -qE "with_bus|check.py|modes.json|/usr/bin" <<<"$out"'
out="$(listing -DLABEL_EXCLUDE=slow "-DNAME_EXCLUDE=_pulse\$")"
check "a test left out by name takes its program along" '! grep -q pulse <<<"$out"'
out="$(listing)"
check "without a label to leave out, the slow tests are listed" 'grep -qx "program tests/a/a_slow_too_tests" <<<"$out"'

# A program whose tests gtest_discover_tests finds when ctest runs: its labels
# are not known before it is built, so the listing refuses it.
echo "include(\"$build/tests/a/a_found[1]_include.cmake\")" >>"$build/tests/a/deep/CTestTestfile.cmake"
code=0
listing -DLABEL_EXCLUDE=slow >/dev/null 2>"$work/err" || code=$?
check "a test list filled when ctest runs is refused" '[ "$code" != 0 ]'
check "the refusal names the file" 'grep -q "a_found" "$work/err"'
sed -i '$d' "$build/tests/a/deep/CTestTestfile.cmake"

# scripts/test --sanitize in a tree with that build as build-asan, against
# stand-ins: cmake runs the listing for real and "builds" by making the
# programs the build is asked for, except those in $work/unbuilt.
script_in_tree "$top/scripts/test" test
mkdir -p "$work/top/cmake"
cp "$list" "$work/top/cmake/"
cp -r "$build" "$work/top/build-asan"
find "$work/top/build-asan" -name CTestTestfile.cmake -exec sed -i "s|$build|$work/top/build-asan|g" {} +
printf '#!/bin/sh\nexit 0\n' >"$work/top/scripts/setup"
for tool in pulseaudio stress-ng; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"
done
cat >"$work/bin/cmake" <<STUB
#!/bin/bash
case " \$* " in
  *" -P "*) exec "$real_cmake" "\$@" ;;
  *" --build "*)
    printf '%s\n' "\$@" >"\$STUB_DIR/asked"
    while [ \$# -gt 0 ] && [ "\$1" != --target ]; do shift; done
    shift
    for p in "\$@"; do
      grep -qxF "\$p" "\$STUB_DIR/unbuilt" 2>/dev/null && continue
      mkdir -p "\$(dirname "build-asan/\$p")"
      printf '#!/bin/sh\n' >"build-asan/\$p"
      chmod +x "build-asan/\$p"
    done
    ;;
esac
exit 0
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
echo "100% tests passed, 0 tests failed out of 7"
exit 0
STUB
chmod +x "$work/bin/"* "$work/top/scripts/setup"
sanitize() {
  local code=0
  rm -rf "$work/top/build-asan/tests/a/"*_tests "$work/top/build-asan/tools"
  CI=true bash "$work/top/scripts/test" --sanitize >"$work/out" 2>"$work/err" || code=$?
  echo "$code"
}

: >"$work/unbuilt"
check "the sanitizer pass passes when each program is built" '[ "$(sanitize)" = 0 ]'
check "it says how many ctest entries it runs" 'grep -q "runs 5 ctest entries, 4 programs" "$work/out"'
check "it builds exactly the programs of the tests it runs" \
  '[ "$(sed -n "/^--target$/,\$p" "$work/asked" | tail -n +2 | sort | tr "\n" " ")" = "tests/a/a_bus_tests tests/a/a_pulse_tests tests/a/a_tests tools/encode " ]'
echo tests/a/a_bus_tests >"$work/unbuilt"
check "a program its build did not make fails the pass" '[ "$(sanitize)" = 1 ]'
check "the failure names the program" 'grep -q "build-asan/tests/a/a_bus_tests was not built" "$work/err"'
exit "$failed"
