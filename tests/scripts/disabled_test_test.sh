#!/usr/bin/env bash
# A DISABLED_ test planted in a small test program built on tests/support, as
# each kind of test program is registered: test by test (gtest_discover_tests),
# with its own add_test, and as one entry in the sanitizer build. Under CI
# every run of it fails and names the planted test; outside CI it passes.
#   disabled_test_test.sh TOP CXX
set -euo pipefail
top="$1"
cxx="$2"
. "$(dirname "$0")/stand_ins.sh"
# Each run says whether it is under CI; the caller's CI (.ci/run sets it) is not one.
unset CI
plant="$work/plant"
mkdir -p "$plant"
cat >"$plant/planted_test.cpp" <<'CPP'
#include <gtest/gtest.h>

TEST(Planted, Passes) { SUCCEED(); }
TEST(Planted, DISABLED_Planted) { FAIL() << "a disabled test never runs"; }
CPP
cat >"$plant/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(plant CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
include($top/cmake/corvane.cmake)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
add_subdirectory($top/tests/support support)
# The test file compiles once for both programs.
add_library(planted OBJECT planted_test.cpp)
target_link_libraries(planted PRIVATE GTest::gtest)
corvane_target(planted)
# Registered test by test, or as one entry under CORVANE_SANITIZE.
corvane_test(planted_tests SOURCES \$<TARGET_OBJECTS:planted>)
# A program with its own add_test, as the ones run on a private bus are.
add_executable(planted_own_tests \$<TARGET_OBJECTS:planted>)
corvane_target(planted_own_tests)
target_link_libraries(planted_own_tests PRIVATE corvane_test_support GTest::gtest corvane_test_main)
add_test(NAME planted_own COMMAND planted_own_tests --gtest_filter=Planted.*)
CMAKE

# build DIR SANITIZE TARGET...: configures the plant in $work/DIR and builds the targets.
build() {
  local dir="$1" sanitize="$2"
  shift 2
  cmake -S "$plant" -B "$work/$dir" -G Ninja "-DCMAKE_CXX_COMPILER=$cxx" "-DCORVANE_SANITIZE=$sanitize" \
    >"$work/out" 2>&1 &&
    cmake --build "$work/$dir" -j 2 --target "$@" >>"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
}
# verdict CI DIR REGEX: ctest's exit status for the entries matching REGEX; its output in $work/out
verdict() {
  local code=0
  CI="$1" ctest --test-dir "$work/$2" --output-on-failure -R "$3" >"$work/out" 2>&1 || code=$?
  echo "$code"
}

build normal OFF planted_tests planted_own_tests
build sanitize ON planted_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
while IFS='|' read -r kind dir entries; do
  check "$kind: the plant is registered" \
    'ctest --test-dir "$work/$dir" -N -R "$entries" | grep -q "Total Tests: [1-9]"'
  check "$kind: under CI the run fails" '[ "$(verdict true "$dir" "$entries")" != 0 ]'
  check "$kind: it names the disabled test" 'grep -q "^  Planted.DISABLED_Planted$" "$work/out"'
  check "$kind: outside CI the run passes" '[ "$(verdict false "$dir" "$entries")" = 0 ]'
done <<'CASES'
test by test|normal|^Planted\.
own add_test|normal|^planted_own$
sanitizer build|sanitize|^planted_tests$
CASES
[ "$failed" = 0 ] || cat "$work/out" >&2
exit "$failed"
