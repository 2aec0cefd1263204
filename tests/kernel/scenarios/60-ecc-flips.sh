# Bits flipped under the ECC, as worn cells flip them: $FLIP_COR bits in a
# step are corrected (and reach the bitflip threshold), $FLIP_UNC (one more
# than the code corrects) are not: 1 and 2 with Hamming's 256-byte steps, 3
# and 5 with bch=4, 6 and 9 with bch=8 (512-byte steps). read, read with a size, dump,
# read mtd0 and read mtd3 name the pages that nanddump's ECC report names,
# save the data as read (the files still equal nanddump --oob's), and end
# with status 1 only when a page was uncorrectable. On the kernel the flips
# are made raw (platform-kernel.sh); on the simulator the same pages get its
# bitflips and ecc-fail faults, whose changed data is its own, so the files
# that hold an uncorrectable page are checked on each side, not compared.
last=$(last_step)
chip bad mtd4:2
on_flash "$MTDKIT" fill /dev/mtd4 60 $((5 * BLOCK))
on_flash "$MTDKIT" fill /dev/mtd5 61 $((2 * BLOCK))
on_flash "$MTDKIT" fill /dev/mtd0 62
pattern 60 $((5 * BLOCK)) want4.data
pattern 61 $((2 * BLOCK)) want5.data
pattern 62 524288 want0.data

# mtd4, blocks 0 1 (2 bad) 3 4 5 written: an uncorrectable page in block 0; a
# corrected and an uncorrectable page in block 1; three bitflips over two
# pages of block 3 (two steps of one page); one in the last page of block 5.
C=$FLIP_COR U=$FLIP_UNC
flip mtd4 5 $U 0
flip mtd4 $((PPB + 1)) $C 0
flip mtd4 $((PPB + 3)) $U "$last"
flip mtd4 $((3 * PPB + 2)) $C 0 1
flip mtd4 $((3 * PPB + 4)) $C "$last"
flip mtd4 $((6 * PPB - 1)) $C "$last"
mtd4_lines() {
    ecc_is "$@" "$(unc_line 5)" "$(unc_line $((PPB + 3)))" "$(cor_line $((PPB + 1)) $C)" \
        "$(cor_line $((3 * PPB)) $((3 * C)))" "$(cor_line $((5 * PPB)) $C)"
}
nt read mtd4 0 whole.bin
check "read over uncorrectable pages exits 1" status_is 1
check "read names each uncorrectable page and each block with corrections" mtd4_lines
referee "nanddump --oob names the same pages and reads the same bytes" same_ecc_as_nanddump 4 whole.bin
records_data whole.bin whole.data
padded want4.data "$(good_bytes 4)" want4.full
check "the file holds the corrected data and the uncorrectable pages as read" \
    data_differs_only_in whole.data want4.full 5 $((PPB + 3))
rm -f whole.data

nt read mtd4 $((5 * PAGE)) head.bin
check "a read that ends before the uncorrectable page exits 0" status_is 0
check "... and reports nothing" ecc_is
keep head.bin
nt read mtd4 $((5 * PAGE + 1)) head1.bin
check "one byte more takes the page in: exit 1" status_is 1
check "... and names it" ecc_is "$(unc_line 5)"

# mtd5: corrected bitflips only.
flip mtd5 1 $C 0
flip mtd5 $((PPB + 2)) $C "$last"
nt read mtd5 0 kernel1.bin
check "corrected bitflips alone: exit 0" status_is 0
check "each block with corrections named, with its count" ecc_is "$(cor_line 1 $C)" "$(cor_line $((PPB + 2)) $C)"
keep kernel1.bin
referee "nanddump --oob names the same blocks and reads the same bytes" same_ecc_as_nanddump 5 kernel1.bin
check "the file holds the corrected data" records_begin_with kernel1.bin want5.data

# mtd0: a correction in copy 0, an uncorrectable page in copy 2, and one past
# the boot region, which read mtd0 doesn't read.
c2=$((2 * 131072 / PAGE + 3))
flip mtd0 1 $C 0
flip mtd0 $c2 $U 0
flip mtd0 $((524288 / PAGE)) $U 0
nt read mtd0 0 region.bin
check "boot region read over an uncorrectable page exits 1" status_is 1
check "boot region read names the pages in the region" ecc_is "$(cor_line 1 $C)" "$(unc_line "$c2")"
check "the region holds the data as read" data_differs_only_in region.bin want0.data "$c2"
region_as_in_nanddump() {
    nanddump_ecc 0 nd.region 524288 >nd.lines && ecc_lines "$R/last" >tool.lines &&
        cmp nd.lines tool.lines && records_data nd.region nd.data && cmp nd.data region.bin
}
referee "nanddump of the region names the same pages and reads the same bytes" region_as_in_nanddump

# mtd3: an environment with a corrected bitflip reads back whole.
printf 'bootdelay=3\nbootcmd=nand read 0x82000000 0x180000 0x200000; bootm\n' >env.txt
nt write mtd3 env.txt
flip mtd3 0 $C 1
nt read mtd3 0 env.back
check "environment with a corrected bitflip exits 0" status_is 0
check "... names its block" ecc_is "$(cor_line 0 $C)"
check "... and gives the text back" cmp env.txt env.back

# dump over all of it: every partition's lines, status 1.
nt dump
check "dump over uncorrectable pages exits 1" status_is 1
check "dump names mtd0's pages" ecc_is -d 0 "$(cor_line 1 $C)" "$(unc_line "$c2")" "$(unc_line $((524288 / PAGE)))"
check "dump names mtd3's block" ecc_is -d 3 "$(cor_line 0 $C)"
check "dump names mtd4's pages and blocks" mtd4_lines -d 4
check "dump names mtd5's blocks" ecc_is -d 5 "$(cor_line 1 $C)" "$(cor_line $((PPB + 2)) $C)"
check "dump names nothing elsewhere" ecc_is -d 9
for n in 0 3 4 5; do
    f=$(set -- boot loader_0 loader_1 uboot_env kernel_0 kernel_1; shift $n; echo "$1").mem
    referee "dump: nanddump --oob of mtd$n names the same pages and reads the same bytes" same_ecc_as_nanddump $n "$f"
done
keep uboot_env.mem
keep kernel_1.mem
rm -f ./*.mem

# mtd3 with block 0 bad: an uncorrectable page in the environment, now in
# block 1, is named at its own offset and the CRC decides.
chip bad mtd3:0
nt write mtd3 env.txt
flip mtd3 "$PPB" $U 0
nt read mtd3 0 env.back
check "environment over an uncorrectable page exits 1" status_is 1
check "... names the page in block 1" ecc_is "$(unc_line "$PPB")"
check "... and the CRC fails" console_has "Error in ENV"
