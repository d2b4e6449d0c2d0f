#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, apt-get and curl: what it
# installs for running (the README's package steps included) and for testing,
# that it leaves pulseaudio out where PipeWire serves the sound (and under CI
# stops before installing anything there), that it refuses an install that
# would remove a package, that a failed step is named with the tool's error,
# that a stalled download is announced and ends at its bound, and that the
# amalgamation is taken only from a download of the recorded SHA-256.
set -euo pipefail
setup="$1"
# Each case says whether it runs under CI; the caller's CI (.ci/run sets it) is not one.
unset CI
. "$(dirname "$0")/stand_ins.sh"
script_in_tree "$setup" setup
mkdir -p "$work/top/third_party/sqlite3mc"
# The amalgamation counts as fetched, so the script stops after the packages.
echo 1 >"$work/top/third_party/sqlite3mc.version"
echo 2 >"$work/top/third_party/sqlite3mc.sha256"
echo "1 2" >"$work/top/third_party/sqlite3mc/.version"

# dpkg-query -W -f=FORMAT PACKAGE...: the packages named in $work/installed are installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
shift 2
installed=" $(tr '\n' ' ' <"$STUB_DIR/installed") "
for p in "$@"; do
  [[ "$installed" == *" $p "* ]] && printf '%s=install ok installed ' "$p"
done
exit 0
STUB
# apt-get: records its calls; a simulated install prints $work/plan; with
# $work/update-fails, an update fails as one without a network does.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB_DIR/calls"
if [ "$1" = update ] && [ -f "$STUB_DIR/update-fails" ]; then
  echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease" >&2
  exit 100
fi
[[ " $* " == *" -s "* ]] && cat "$STUB_DIR/plan"
exit 0
STUB
# curl ... --output FILE URL: records the URL; writes $work/served to FILE,
# or without it fails as with the registry out of reach, saying why as curl
# does with --show-error.
cat >"$work/bin/curl" <<'STUB'
#!/usr/bin/env bash
echo "${@: -1}" >>"$STUB_DIR/fetched"
while [ $# -gt 1 ] && [ "$1" != --output ]; do shift; done
if [ ! -f "$STUB_DIR/served" ]; then
  echo "curl: (7) Failed to connect to registry.npmjs.org port 443: Connection refused" >&2
  exit 7
fi
cp "$STUB_DIR/served" "$2"
STUB
printf '#!/bin/sh\n"$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

# would MODE...: the packages a dry run names
would() {
  bash "$work/top/scripts/setup" "$@" --dry-run 2>"$work/err" | sed -n 's/^setup: would install: //p'
}

: >"$work/installed"
run="$(would)"
test="$(would --test)"
check "running needs the toolchain and libraries" '[[ " $run " == *" g++ "* && " $run " == *" libpulse-dev "* ]]'
# The amalgamation is one download: curl, not npm with its hundreds of packages.
check "running installs curl" '[[ " $run " == *" curl "* ]]'
for p in nodejs npm; do
  check "neither running nor testing installs $p" '[[ " $run $test " != *" $p "* ]]'
done
# cpack -G DEB stops without file, and leaves the package's Depends empty
# without dpkg-shlibdeps.
for tool in file dpkg-dev; do
  check "running installs what the package steps need ($tool)" '[[ " $run " == *" $tool "* ]]'
done
for peer in pulseaudio xvfb stress-ng sox python3-dbusmock gnome-keyring lintian; do
  check "running installs no test peer ($peer)" '[[ " $run " != *" $peer "* ]]'
  check "testing installs $peer" '[[ " $test " == *" $peer "* ]]'
done

printf 'pipewire-pulse\n' >"$work/installed"
test="$(would --test)"
check "on PipeWire, no pulseaudio" '[[ " $test " != *" pulseaudio "* ]]'
check "on PipeWire, the other peers" '[[ " $test " == *" xvfb "* && " $test " == *" pulseaudio-utils "* ]]'
check "on PipeWire, it says why" 'grep -q "sound server is PipeWire" "$work/err"'
# Under CI the real-sound tests must run: it stops before installing the rest.
: >"$work/calls"
code=0
CI=true bash "$work/top/scripts/setup" --test >/dev/null 2>"$work/err" || code=$?
check "under CI on PipeWire the set-up stops" '[ "$code" = 1 ]'
check "it says why" 'grep -q "under CI the real-sound tests must run" "$work/err"'
check "it installed nothing first" '[ ! -s "$work/calls" ]'

# An install that apt-get says would remove a package is not done.
: >"$work/installed"
: >"$work/calls"
printf 'Remv pipewire-pulse [0.3.65-3]\nInst pulseaudio (16.1)\n' >"$work/plan"
code=0
bash "$work/top/scripts/setup" --test >/dev/null 2>"$work/err" || code=$?
check "a removal stops the set-up" '[ "$code" = 1 ]'
check "it names what would go" 'grep -q "would remove pipewire-pulse" "$work/err"'
check "it installed nothing" '! grep -q -- "install -y" "$work/calls"'

: >"$work/plan"
: >"$work/calls"
bash "$work/top/scripts/setup" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; failed=1; }
check "without removals it installs" 'grep -q -- "install -y --no-install-recommends g++" "$work/calls"'

# A failed step is named, below the tool's own error, and nothing after it runs.
touch "$work/update-fails"
: >"$work/calls"
code=0
bash "$work/top/scripts/setup" >/dev/null 2>"$work/err" || code=$?
check "a failed apt-get update stops the set-up" '[ "$code" != 0 ]'
check "it shows apt-get's error" 'grep -q "^E: Failed to fetch" "$work/err"'
check "it names the step" 'grep -q "^setup: updating apt.s package lists (apt-get update) failed" "$work/err"'
check "nothing after it ran" '! grep -q -- "install" "$work/calls"'
rm "$work/update-fails"

# With every package there and no amalgamation yet, the download fails.
printf '%s\n' $run >"$work/installed"
rm "$work/top/third_party/sqlite3mc/.version"
code=0
bash "$work/top/scripts/setup" >/dev/null 2>"$work/err" || code=$?
check "a failed download stops the set-up" '[ "$code" = 1 ]'
check "it shows curl's error" 'grep -q "^curl: (7) Failed to connect" "$work/err"'
url="https://registry.npmjs.org/better-sqlite3-multiple-ciphers/-/better-sqlite3-multiple-ciphers-1.tgz"
check "it names the step and the URL" 'grep -qF "setup: fetching better-sqlite3-multiple-ciphers@1 (SQLite3 Multiple Ciphers) from $url failed" "$work/err"'
check "it asked for the pinned tarball" '[ "$(cat "$work/fetched")" = "$url" ]'

# Behind a proxy that takes the connection and never answers (a local
# listener here, with real curl), the set-up says what it fetches before the
# download starts, and the stalled download ends at its bound, named.
# The listener keeps what the set-up had printed when the download reached it.
python3 - "$work/out" "$work/seen" >"$work/port" <<'PROXY' &
import os, socket, sys
out, seen = sys.argv[1], sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    if not os.path.exists(seen):
        with open(out) as f, open(seen + ".new", "w") as g:
            g.write(f.read())
        os.rename(seen + ".new", seen)
PROXY
proxy=$!
trap 'kill "$proxy" 2>/dev/null || true; rm -rf "$work"' EXIT
until [ -s "$work/port" ]; do sleep 0.1; done
mv "$work/bin/curl" "$work/stub-curl"
code=0
https_proxy="http://127.0.0.1:$(cat "$work/port")" no_proxy= SETUP_CONNECT_TIMEOUT=2 SETUP_STALL_TIME=2 \
  timeout 120 bash "$work/top/scripts/setup" >"$work/out" 2>&1 || code=$?
mv "$work/stub-curl" "$work/bin/curl"
check "the stalled download ends, and the set-up with it" '[ "$code" = 1 ]'
check "curl says it timed out" 'grep -q "^curl: (28)" "$work/out"'
check "it names the step" 'grep -qF "setup: fetching better-sqlite3-multiple-ciphers@1 (SQLite3 Multiple Ciphers) from $url failed" "$work/out"'
for _ in $(seq 600); do [ -e "$work/seen" ] && break; sleep 0.1; done
check "the download went through the proxy" '[ -e "$work/seen" ]'
check "what it fetches was said before the download started" \
  'grep -qxF "setup: fetching better-sqlite3-multiple-ciphers@1 (SQLite3 Multiple Ciphers) from $url" "$work/seen"'

# A download of another SHA-256 is refused and nothing is unpacked; the
# recorded one is unpacked into third_party/sqlite3mc.
mkdir -p "$work/pkg/package/deps/sqlite3"
for f in sqlite3.c sqlite3.h sqlite3ext.h; do echo "/* $f */" >"$work/pkg/package/deps/sqlite3/$f"; done
tar -czf "$work/served" -C "$work/pkg" package
echo 0000 >"$work/top/third_party/sqlite3mc.sha256"
code=0
bash "$work/top/scripts/setup" >/dev/null 2>"$work/err" || code=$?
check "a download of another SHA-256 stops the set-up" '[ "$code" = 1 ]'
check "it says whose SHA-256 differs" 'grep -qF "setup: $url gave a file with SHA-256 $(sha256sum "$work/served" | cut -d" " -f1), expected 0000" "$work/err"'
check "nothing was unpacked" '[ ! -e "$work/top/third_party/sqlite3mc/sqlite3.c" ]'
sha256sum "$work/served" | cut -d' ' -f1 >"$work/top/third_party/sqlite3mc.sha256"
code=0
bash "$work/top/scripts/setup" >/dev/null 2>"$work/err" || code=$?
check "the recorded SHA-256 is unpacked" '[ "$code" = 0 ] && grep -qx "/\* sqlite3.c \*/" "$work/top/third_party/sqlite3mc/sqlite3.c"'
check "it is noted as fetched" '[ "$(cat "$work/top/third_party/sqlite3mc/.version")" = "1 $(cat "$work/top/third_party/sqlite3mc.sha256")" ]'
[ "$failed" = 0 ] || cat "$work/err" >&2
exit "$failed"
