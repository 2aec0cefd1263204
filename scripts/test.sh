#!/usr/bin/env bash
# Builds everything and runs every test: the GCC build, the ASan+UBSan build
# and the Clang build, each with its whole CTest suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
jobs=$(nproc)
for preset in debug asan clang; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== cross and static builds ==="
bash "$root/scripts/cross-build.sh"
