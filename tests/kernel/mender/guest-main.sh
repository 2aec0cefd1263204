# Runs in the guest in place of guest-main.sh: Mender's programs and
# libraries into place, then the Mender scenario in the geometry the host names.
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
cp -a /suite/mender/root/. / || { echo "FAIL: mender's files could not be put in place"; exit 1; }
run_scenarios "$(echo "${kt_geoms:-lp}" | tr , ' ')" /suite/mender/mender-install.sh "$1"
