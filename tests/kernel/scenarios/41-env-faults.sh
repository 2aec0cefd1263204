# read mtd3 of an erased partition and of garbage; write mtd3 meeting a page
# whose program fails (its block is retired and the environment goes into the
# next good block).
chip
nt read mtd3 0 erased.txt
check "erased environment exits 1" status_is 1
on_flash "$MTDKIT" fill /dev/mtd3 41 $BLOCK
nt read mtd3 0 garbage.txt
check "garbage environment exits 1" status_is 1
check "bad CRC reported" console_has "Error in ENV"
printf 'a=1\nb=2\n' >env.txt
chip progfail mtd3:0
nt write mtd3 env.txt
check "write over a failing program exits 0" status_is 0
check "... the first block retired" console_has "block 0x0 failed to program, marked bad"
nt read mtd3 0 back.txt
check "the environment reads back from the next block" cmp env.txt back.txt
snap progfail
