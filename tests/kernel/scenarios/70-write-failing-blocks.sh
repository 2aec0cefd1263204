# Blocks that fail under a write or an erase are retired: marked bad (the
# kernel's MEMGETBADBLOCK and nanddump then skip them), and a write replays the
# block's data into the next good block, so readers that skip bad blocks find
# the image whole and the write ends with "Update success". At the fifth
# failing block a command stops.
chip erasefail mtd5:1 progfail mtd6:$((PPB + 2)) erasefail mtd3:0 erasefail mtd4:2 \
    erasefail mtd7:0 erasefail mtd7:1 erasefail mtd7:2 erasefail mtd7:3 erasefail mtd7:4
pattern 75 $((3 * BLOCK + 100)) kernel.img

nt write mtd5 kernel.img
check "write over a block that fails to erase exits 0" status_is 0
check "... marks it bad" console_has "block $(hex "$BLOCK") failed to erase, marked bad"
check "... moves the image past it" console_has "is a bad block. Jump to $(hex $((2 * BLOCK)))."
check "... Update success" console_has "Update success"
marked_bad mtd5:1
check "MEMGETBADBLOCK reports the block bad" block_is_bad 5 1
referee "nanddump skips it and reads the image back" written_as_in_nanddump 5 kernel.img
nt read mtd5 0 back5.bin
check "read gives back the image" records_begin_with back5.bin kernel.img
keep back5.bin

nt write mtd6 kernel.img
check "write over a page that fails to program exits 0" status_is 0
check "... marks its block bad" console_has "block $(hex "$BLOCK") failed to program, marked bad"
check "... Update success" console_has "Update success"
marked_bad mtd6:1
check "MEMGETBADBLOCK reports the block bad" block_is_bad 6 1
referee "nanddump skips it and reads the image back" written_as_in_nanddump 6 kernel.img
nt read mtd6 0 back6.bin
check "read gives back the image" records_begin_with back6.bin kernel.img
keep back6.bin

printf 'bootdelay=3\nserverip=10.0.0.1\n' >env.txt
nt write mtd3 env.txt
check "environment write over a first block that fails to erase exits 0" status_is 0
check "... marks it bad" console_has "block 0x0 failed to erase, marked bad"
marked_bad mtd3:0
check "MEMGETBADBLOCK reports the block bad" block_is_bad 3 0
nt read mtd3 0 env.back
check "the environment reads back from the next block" cmp env.txt env.back
if [ "$PEERS" = 1 ]; then
    fw_config
    check "fw_printenv finds it there" same_as_fw_printenv env.txt
fi

on_flash "$MTDKIT" fill /dev/mtd4 76 $((4 * BLOCK))
nt erase mtd4
check "erase over a block that fails exits 0" status_is 0
check "... marks it bad" console_has "block $(hex $((2 * BLOCK))) failed to erase, marked bad"
marked_bad mtd4:2
check "MEMGETBADBLOCK reports the block bad" block_is_bad 4 2
referee "nanddump: the rest of mtd4 is erased" erased_in_nanddump 4

# Five failing blocks in mtd7: the write marks four and stops at the fifth;
# so does an erase; the next erase meets one more, which it marks.
nt write mtd7 kernel.img
check "write over five failing blocks exits 1" status_is 1
check "... gives up" console_has "too many failing blocks"
check "... no success" not grep -q 'Update success' "$R/last"
check "... four blocks marked" sh -c "[ \$(grep -c 'failed to erase, marked bad' '$R/last') -eq 4 ]"
nt erase mtd7
check "erase over the fifth failing block exits 0" status_is 0
check "... marks it" console_has "block $(hex $((4 * BLOCK))) failed to erase, marked bad"
snap end
