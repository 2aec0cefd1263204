# Runs in the guest in place of guest-main.sh: SWUpdate's programs and
# libraries into place, then the SWUpdate scenario in the geometry the host names.
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
cp -a /suite/swupdate/root/. / || { echo "FAIL: swupdate's files could not be put in place"; exit 1; }
run_scenarios "$(echo "${kt_geoms:-lp}" | tr , ' ')" /suite/swupdate/swupdate-install.sh "$1"
