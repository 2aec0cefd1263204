#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user gets:
# nandtool in sbin, and a man page nandtool(8) that man finds and that groff
# and man render without a single warning. Exits 77 (skipped) without groff.
set -euo pipefail
build_dir=$1
version=$2
command -v groff >/dev/null || { echo "groff not installed: skipped"; exit 77; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
[ -x "$prefix/sbin/nandtool" ] || fail "nandtool not installed in sbin"
page=$prefix/share/man/man8/nandtool.8
[ -f "$page" ] || fail "no man page at $page"

# The page names the version being installed.
grep -q "^\.TH NANDTOOL 8 .*\"nandtool $version\"" "$page" || fail "man page is not for version $version"

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warnings: $warnings"

if command -v man >/dev/null; then
  # Looked up by name in the installed tree, as a user would.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -M "$prefix/share/man" 8 nandtool 2>&1 >/dev/null) ||
    fail "man failed: $warnings"
  [ -z "$warnings" ] || fail "man warnings: $warnings"
fi
echo "installed man page renders cleanly"
