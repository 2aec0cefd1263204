# Runs in the guest in place of guest-main.sh: the node_exporter scenario in
# the geometry the host names.
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
run_scenarios "$(echo "${kt_geoms:-lp}" | tr , ' ')" /suite/prom/node-exporter.sh "$1"
