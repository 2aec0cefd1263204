# write and read of a plain partition: an image that crosses a bad block and
# ends in the middle of a page, read back whole and in part, with nanddump as
# the referee.
chip bad mtd4:1 bad mtd5:0
pattern 7 $((3 * BLOCK + PAGE / 2 + 1)) kernel.img
nt write mtd4 kernel.img
check "write past a bad block exits 0" status_is 0
referee "nanddump reads the image back, padded with 0xFF" written_as_in_nanddump 4 kernel.img

nt read mtd4 0 whole.bin
check "read of the whole partition exits 0" status_is 0
keep whole.bin
referee "read with OOB equals nanddump --oob --bb=skipbad" same_as_nanddump_oob 4 whole.bin
check "read gives back the image" records_begin_with whole.bin kernel.img

nt read mtd4 $((2 * BLOCK + 1)) part.bin
keep part.bin
nt read mtd4 0x7fffffff past-end.bin
keep past-end.bin

snap end
