#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages/<group>.txt for the
# given groups (default: all), only those that are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=($(cd "$here/packages" && ls *.txt | sed 's/\.txt$//'))
want=()
for g in "${groups[@]}"; do
  while read -r pkg _; do
    [ -n "$pkg" ] && [ "${pkg#\#}" = "$pkg" ] || continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || want+=("$pkg")
  done < "$here/packages/$g.txt"
done
[ ${#want[@]} -eq 0 ] && exit 0
echo "Installing: ${want[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
