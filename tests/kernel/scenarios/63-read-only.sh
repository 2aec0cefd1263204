# Devices the commands may only read: every /dev/mtdN node 0444 to an
# unprivileged user (on the simulator: its readonly fault). The reads (plain,
# boot region, environment) and dump open read-only and work; write and erase
# are refused before the flash is touched.
chip bad mtd4:1
pattern 72 $((2 * BLOCK + 7)) kernel.img
nt write mtd4 kernel.img
pattern 73 $((3 + 131072)) boot.img
nt write mtd0 boot.img
printf 'bootdelay=1\nserverip=10.0.0.1\n' >env.txt
nt write mtd3 env.txt
snap before
readonly_devices

nt read mtd4 0 kernel.bin
check "read of a read-only device exits 0" status_is 0
keep kernel.bin
referee "... equals nanddump --oob" same_as_nanddump_oob 4 kernel.bin
nt read mtd0 0 region.bin
check "boot region read of a read-only device exits 0" status_is 0
keep region.bin plain
nt read mtd3 0 env.back
check "environment read of a read-only device exits 0" status_is 0
check "... gives the text back" cmp env.txt env.back
nt dump
check "dump of read-only devices exits 0" status_is 0
for f in boot.mem uboot_env.mem kernel_0.mem app_1.mem; do keep "$f"; done
referee "boot.mem equals nanddump --oob" same_as_nanddump_oob 0 boot.mem
rm -f ./*.mem

nt write mtd4 kernel.img
check "write to a read-only device is refused with 255" status_is 255
nt erase mtd4
check "erase of a read-only device is refused with 255" status_is 255
nt write mtd0 boot.img
check "boot write to a read-only device is refused with 255" status_is 255
nt write mtd3 env.txt
check "environment write to a read-only device is refused with 255" status_is 255
snap after
check "the flash is untouched" unchanged_between before after 0 1 2 3 4 5 6 7 8 9
