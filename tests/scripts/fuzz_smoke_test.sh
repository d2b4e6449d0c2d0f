#!/usr/bin/env bash
# scripts/fuzz-smoke on a copy of the tree with a fuzz target added in
# tests/tcp, against a stand-in ninja whose "fuzz targets" print libFuzzer's
# count of inputs: the real configuration lists the new target and the script
# runs it with the others; a fuzz_*.cpp that no target builds stops it.
set -euo pipefail
src="$1"
real_ninja="$(command -v ninja)"
. "$(dirname "$0")/stand_ins.sh"
tree="$work/tree"
mkdir -p "$tree"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$tree/tests/tcp/fuzz_probe.cpp"
echo 'corvane_fuzz(fuzz_tcp_probe SOURCES fuzz_probe.cpp LIBS corvane_tcp)' >>"$tree/tests/tcp/CMakeLists.txt"

# ninja -C DIR: lists the fuzz targets build.ninja has (-t targets), and
# "builds" a target as a program that reports 60000 inputs run; it records
# what it built. CMake's own calls go to the real ninja.
echo "real=$real_ninja" >"$work/bin/ninja"
cat >>"$work/bin/ninja" <<'STUB'
[ "${1:-}" = -C ] || exec "$real" "$@"
dir="$2"
shift 2
if [ "$1" = -t ]; then
  sed -n 's/^build \(fuzz_[A-Za-z0-9_]*\):.*/\1: phony/p' "$dir/build.ninja"
  exit 0
fi
for t in "$@"; do
  grep -q "^build $t:" "$dir/build.ninja" || { echo "ninja: unknown target '$t'" >&2; exit 1; }
  printf '#!/bin/sh\necho "stat::number_of_executed_units: 60000" >&2\n' >"$dir/$t"
  chmod +x "$dir/$t"
  echo "$t" >>"$dir/built"
done
STUB
sed -i '1i #!/usr/bin/env bash' "$work/bin/ninja"
chmod +x "$work/bin/ninja"

code=0
(cd "$tree" && FUZZ_SECONDS=1 bash scripts/fuzz-smoke) >"$work/out" 2>&1 || code=$?
check "fuzz-smoke passes" '[ "$code" = 0 ]'
check "it built the target added in tests/tcp" 'grep -qx fuzz_tcp_probe "$tree/build-fuzz/built"'
check "it ran it" 'grep -q "^fuzz: fuzz_tcp_probe ran 60000 inputs" "$work/out"'
for t in fuzz_wav fuzz_afsk_kiss fuzz_bridge_message fuzz_garmin_packets; do
  check "it ran $t" 'grep -q "^fuzz: $t ran " "$work/out"'
done

# A fuzz source no target builds stops the run before anything is built.
cp "$tree/tests/tcp/fuzz_probe.cpp" "$tree/tests/tcp/fuzz_orphan.cpp"
rm -f "$tree/build-fuzz/built"
code=0
(cd "$tree" && FUZZ_SECONDS=1 bash scripts/fuzz-smoke) >"$work/out-orphan" 2>&1 || code=$?
check "a fuzz source in no target fails the run" '[ "$code" != 0 ]'
check "it names the source" 'grep -q "tests/tcp/fuzz_orphan.cpp is in no fuzz target" "$work/out-orphan"'
check "it built nothing" '[ ! -e "$tree/build-fuzz/built" ]'
[ "$failed" = 0 ] || cat "$work/out" "$work/out-orphan" >&2
exit "$failed"
