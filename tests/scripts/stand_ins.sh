# Sourced by the tests of scripts/* (bash): a temporary folder $work, removed
# at exit, whose bin/ comes first on PATH for the test's stand-ins (they find
# the folder as $STUB_DIR), and check, which notes each failed case in $failed.
# The scripts under test note no phase times into the caller's CI run.
unset CORVANE_PHASE_TIMES
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
export STUB_DIR="$work" PATH="$work/bin:$PATH"

failed=0
# check WHAT CONDITION: CONDITION (evaluated) holds; if not, the test fails, naming WHAT.
check() {
  if ! eval "$2"; then
    echo "FAILED: $1" >&2
    failed=1
  fi
}

# script_in_tree SCRIPT NAME: SCRIPT as scripts/NAME of a tree at $work/top.
script_in_tree() {
  mkdir -p "$work/top/scripts"
  cp "$1" "$work/top/scripts/$2"
}
