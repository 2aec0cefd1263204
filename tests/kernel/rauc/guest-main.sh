# Runs in the guest in place of guest-main.sh: RAUC's programs and libraries
# into place, then the RAUC scenario in the geometry the host names.
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
cp -a /suite/rauc/root/. / || { echo "FAIL: rauc's files could not be put in place"; exit 1; }
run_scenarios "$(echo "${kt_geoms:-lp}" | tr , ' ')" /suite/rauc/rauc-install.sh "$1"
