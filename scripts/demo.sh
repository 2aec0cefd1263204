#!/usr/bin/env bash
# Builds nandtool and runs it on a simulated flash with the device's ten
# partitions, so you can see what each command does without NAND hardware.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build test
cmake --preset debug -S "$root" >/dev/null
cmake --build --preset debug
