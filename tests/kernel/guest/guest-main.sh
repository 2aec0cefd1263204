# Runs in the guest: every scenario named by the host in every geometry.
# kt_geoms and kt_scenarios come from the kernel command line.
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
scenarios=""
for s in $(echo "${kt_scenarios:-$(ls /suite/scenarios/[0-9]*.sh)}" | tr , " "); do
    case $s in /*) ;; *) s=/suite/scenarios/$s.sh ;; esac
    scenarios="$scenarios $s"
done
run_scenarios "$(echo "${kt_geoms:-sp lp 4k bch4 bch8}" | tr , ' ')" "$scenarios" "$1"
