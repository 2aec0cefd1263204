#!/usr/bin/env bash
# Fails when a C++ file of the project differs from .clang-format, and names
# the files (format them with: clang-format -i <file>). Debian 12's
# clang-format 14 is the reference: another version may lay out a few
# constructs differently.
set -euo pipefail
cd "$1"
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (scripts/install-deps.sh test)"
  exit 1
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'flashsim/*.cpp' 'flashsim/*.h' \
  'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')
bad=()
for f in "${files[@]}"; do
  "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s differs from .clang-format\n' "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files as .clang-format lays them out"
