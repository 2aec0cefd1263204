#!/usr/bin/env bash
# Builds everything and runs every test: the GCC build with its whole CTest
# suite (the kernel suite included), the cross and static builds, the
# ASan+UBSan build and the Clang build, each with its whole CTest suite.
#
# The kernel guests are the longest tests, and each keeps one core busy for
# minutes: the debug suite starts first, in the background, with the guests
# at the head of its queue (their COST), while the other builds and suites
# keep the rest of the machine busy. Its output follows at the end. Timings of
# every step and test: python3 scripts/test-times.py after the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
jobs=$(nproc)
mkdir -p "$root/build"
steps=$root/build/test-steps.txt
: >"$steps"

# The CPU time (user + system) of this shell's finished children so far,
# written to file $1 (`times` in this very shell: a subshell counts its own).
children_cpu() {
  times >"$1"
  awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1" >"$1.cpu"
  mv "$1.cpu" "$1"
}

# step NAME CMD...: runs CMD, noting its wall and CPU time in
# build/test-steps.txt.
step() {
  local name=$1 start end at=$steps.$BASHPID rc=0
  shift
  start=$(date +%s.%N)
  children_cpu "$at.0"
  "$@" || rc=$?
  children_cpu "$at.1"
  end=$(date +%s.%N)
  awk -v n="$name" -v a="$start" -v b="$end" -v c0="$(cat "$at.0")" -v c1="$(cat "$at.1")" -v rc="$rc" \
    'BEGIN { printf "%-16s %8.1f s wall %8.1f s CPU%s\n", n, b - a, c1 - c0, rc == 0 ? "" : "  (failed: " rc ")" }' >>"$steps"
  rm -f "$at.0" "$at.1"
  return "$rc"
}

echo "=== debug build ==="
cmake --preset debug >/dev/null
step "debug build" cmake --build --preset debug -j "$jobs"

echo "=== debug tests (in the background, output at the end) ==="
debug_log=$root/build/debug-ctest.log
# A process group of its own (job control), so that a failure here stops it
# and its guests; the same session, so that the scheduler shares the cores
# among all the run's processes alike.
set -m
step "debug ctest" ctest --preset debug -j "$jobs" >"$debug_log" 2>&1 &
debug_pid=$!
set +m
trap 'kill -- -"$debug_pid" 2>/dev/null || true' EXIT

echo "=== cross and static builds ==="
step "cross builds" bash "$root/scripts/cross-build.sh"
for preset in asan clang; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  step "$preset build" cmake --build --preset "$preset" -j "$jobs"
  step "$preset ctest" ctest --preset "$preset" -j "$jobs"
done

echo "=== debug tests ==="
debug_status=0
wait "$debug_pid" || debug_status=$?
trap - EXIT
cat "$debug_log"
echo "=== step times ==="
cat "$steps"
exit "$debug_status"
