# Pages whose every read returns garbage the ECC can't correct (nandsim's
# gravepages; the simulator's ecc-fail), while read() still succeeds: every
# read path names the page, still saves what it read, and ends with status 1;
# the writes' verification sees it too. Garbage differs from one read to the
# next, so the files are checked on each side against what was written.
# (nandsim spoils only pages that were programmed: each gets data first.)
g4=$((PPB + 2)) g0=$((3 * 131072 / PAGE + 1))
chip bad mtd4:0 garbage mtd4:$g4 garbage mtd0:$g0 garbage mtd1:0 garbage mtd3:0
on_flash "$MTDKIT" fill /dev/mtd4 63 $((3 * BLOCK))
on_flash "$MTDKIT" fill /dev/mtd0 64 524288
on_flash "$MTDKIT" fill /dev/mtd1 65 "$BLOCK"
on_flash "$MTDKIT" fill /dev/mtd3 66 "$PAGE"
pattern 63 $((3 * BLOCK)) want4.data
padded want4.data "$(good_bytes 4)" want4.full
pattern 64 524288 want0.data
pattern 65 "$BLOCK" want1.data
padded want1.data "$(good_bytes 1)" want1.full

nt read mtd4 0 whole.bin
check "read over a garbage page exits 1" status_is 1
check "read names the page" ecc_is "$(unc_line "$g4")"
referee "nanddump names the same page" same_ecc_as_nanddump 4 whole.bin unc
records_data whole.bin whole.data
check "the file holds the data, and the page as read" data_differs_only_in whole.data want4.full $((g4 - PPB))

nt read mtd0 0 region.bin
check "boot region read over a garbage page exits 1" status_is 1
check "boot region read names the page" ecc_is "$(unc_line "$g0")"
check "the region holds the data, and the page as read" data_differs_only_in region.bin want0.data "$g0"

nt read mtd3 0 env.txt
check "environment read over a garbage page exits 1" status_is 1
check "environment read names the page" ecc_is "$(unc_line 0)"
check "... and the CRC decides" console_has "Error in ENV"

nt dump
check "dump over garbage pages exits 1" status_is 1
check "dump names mtd0's page" ecc_is -d 0 "$(unc_line "$g0")"
check "dump names mtd1's page" ecc_is -d 1 "$(unc_line 0)"
check "dump names mtd3's page" ecc_is -d 3 "$(unc_line 0)"
check "dump names mtd4's page" ecc_is -d 4 "$(unc_line "$g4")"
check "dump names nothing in mtd2" ecc_is -d 2
referee "dump: nanddump names mtd1's page" same_ecc_as_nanddump 1 loader_0.mem unc
records_data loader_0.mem l0.data
check "loader_0.mem holds the data, and the page as read" data_differs_only_in l0.data want1.full 0
keep loader_1.mem
rm -f ./*.mem ./*.data

# The writes read back what they programmed and see the garbage.
pattern 67 $((2 * BLOCK)) kernel.img
nt write mtd4 kernel.img
check "plain write over a garbage page exits 1" status_is 1
check "... at the first page that differs" console_has "verify failed at 0x$(printf %x $((g4 * PAGE)))"
check "... and is no success" not grep -q 'Update success' "$R/last"
pattern 68 $((3 + 131072)) boot.img
nt write mtd0 boot.img
check "boot write over a garbage page in copy 3 exits 1" status_is 1
check "... reported" console_has "Update failed. Please try again"
printf 'a=1\n' >env.in
nt write mtd3 env.in
check "environment write over a garbage page exits 1" status_is 1
check "... and is no success" not grep -q 'Update success' "$R/last"
