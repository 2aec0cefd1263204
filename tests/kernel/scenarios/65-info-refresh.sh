# info and refresh on the kernel's own ECC: bits flipped raw ($FLIP_COR in a
# step are corrected and reach the kernel's bitflip threshold, one fewer are
# corrected below it, $FLIP_UNC are not corrected), the sysfs facts checked against /sys/class/mtd, the counters against
# ECCGETSTATS, and refresh bringing a wearing kernel block, boot copy and
# environment back to clean reads. Kernel only: the simulator's bitflips stay
# in its cells after an erase, the chip's are gone once the block is
# rewritten.
kernel_only || return 0
chip bad mtd4:3
pattern 80 $((5 * BLOCK + 3 * PAGE + 11)) kernel.img
nt write mtd4 kernel.img
pattern 81 $((3 + 131072)) boot.img
nt write mtd0 boot.img
printf 'bootdelay=3\nbootcmd=nand read 0x82000000 0x180000 0x200000; bootm\n' >env.txt
nt write mtd3 env.txt

fact() { awk -v k="$1 $2" 'index($0, k " ") == 1 { print substr($0, length(k) + 2) }' "$R/last"; }
fact_is() { [ "$(fact "$1" "$2")" = "$3" ] || { echo "$1 $2: '$(fact "$1" "$2")', expected '$3'"; return 1; }; }
sysfs_facts() {
    local n a
    for n in 0 3 4 9; do
        for a in name ecc_strength ecc_step_size bitflip_threshold; do
            fact_is mtd$n $a "$(cat /sys/class/mtd/mtd$n/$a)" || return 1
        done
        fact_is mtd$n size "$(cat /sys/class/mtd/mtd$n/size)" || return 1
        fact_is mtd$n erasesize "$(cat /sys/class/mtd/mtd$n/erasesize)" || return 1
        fact_is mtd$n writesize "$(cat /sys/class/mtd/mtd$n/writesize)" || return 1
        fact_is mtd$n oobsize "$(cat /sys/class/mtd/mtd$n/oobsize)" || return 1
    done
}
only_facts() { grep -vE '^mtd[0-9] [a-z_-]+ .+$' "$R/last" && return 1 || return 0; }

nt info
check "info of a clean flash exits 0" status_is 0
check "every line is a fact" only_facts
check "the sysfs facts are the kernel's" sysfs_facts
check "the bad block is listed" fact_is mtd4 bad-block "$(hex $((3 * BLOCK)))"

# Kernel block 1, boot copy 1 and the environment at the threshold; a page
# of mtd9 uncorrectable; with BCH, kernel block 4 below the threshold.
flip mtd4 $((PPB + 2)) $FLIP_COR 0
flip mtd0 $((131072 / PAGE + 1)) $FLIP_COR 0
flip mtd3 0 $FLIP_COR 1
on_flash "$MTDKIT" fill /dev/mtd9 82 $((2 * BLOCK))
flip mtd9 $((PPB + 5)) $FLIP_UNC 0
[ "$FLIP_COR" -lt 2 ] || flip mtd4 $((4 * PPB + 1)) $((FLIP_COR - 1)) 0
counters() { "$MTDKIT" eccstats /dev/mtd$1 | awk '{ print $2, $4 }'; }
nt info
after4=$(counters 4)
check "info over wearing blocks and an uncorrectable page exits 1" status_is 1
check "mtd4's block to refresh, and no other" fact_is mtd4 refresh "$(hex "$BLOCK") bitflips $FLIP_COR"
check "mtd0's copy 1" fact_is mtd0 refresh "$(hex $((131072 / BLOCK * BLOCK))) bitflips $FLIP_COR"
check "mtd3's block" fact_is mtd3 refresh "0x0 bitflips $FLIP_COR"
check "mtd9's uncorrectable page" fact_is mtd9 uncorrectable-page "$(hex $(((PPB + 5) * PAGE)))"
check "mtd9 has nothing to refresh" fact_is mtd9 blocks-to-refresh 0
check "the ECC counters are ECCGETSTATS's after the read" \
    test "$(fact mtd4 ecc-corrected) $(fact mtd4 ecc-failed)" = "$after4"

nt refresh mtd4
check "refresh of a plain partition without its image exits 255" status_is 255
pattern 83 $((5 * BLOCK)) other.img
nt refresh mtd4 other.img
check "refresh with another image exits 255" status_is 255
check "... and says so" console_has "mtd4 does not hold other.img (block 0x0 differs): nothing refreshed"
nt refresh mtd4 kernel.img
check "refresh mtd4 from its image exits 0" status_is 0
check "... rewrites the wearing block" console_has "block $(hex "$BLOCK") refreshed"
nt refresh mtd0
check "refresh mtd0 exits 0" status_is 0
check "... rewrites copy 1" console_has "boot copy 1 at 0x20000 refreshed"
nt refresh mtd3
check "refresh mtd3 exits 0" status_is 0
check "... rewrites the environment" console_has "environment refreshed"
nt refresh mtd9
check "refresh mtd9 without its image exits 255" status_is 255

nt info mtd4
check "mtd4 reads clean after the refresh" status_is 0
nt read mtd4 0 kernel.bin
check "... and holds the image" records_begin_with kernel.bin kernel.img
nt info mtd0
check "mtd0 reads clean after the refresh" status_is 0
nt read mtd0 0 region.bin
boot_copies() {
    "$MTDKIT" swap32 boot.img 3 131072 code.bin || return 1
    for k in 0 1 2 3; do
        dd if=region.bin of=copy.bin bs=131072 skip=$k count=1 2>/dev/null && cmp copy.bin code.bin || return 1
    done
}
check "... and four copies of the code" boot_copies
nt info mtd3
check "mtd3 reads clean after the refresh" status_is 0
nt read mtd3 0 env.back
check "... and gives the text back" cmp env.txt env.back
fw_config
referee "fw_printenv reads the refreshed environment" same_as_fw_printenv env.txt

# UBI refreshes itself: every form refuses.
printf 'UBI#\001\000\000\000' >ubi.img
nt write mtd6 ubi.img
flip mtd6 0 $FLIP_COR 1
nt refresh mtd6 ubi.img
check "refresh of a UBI partition exits 255" status_is 255
check "... and says why" console_has "/dev/mtd6 holds UBI, which scrubs itself: refusing"
snap after
