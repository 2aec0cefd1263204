# read mtd3 of an erased partition and of garbage; write mtd3 meeting a page
# whose program fails.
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
check "failed program exits 1" status_is 1
snap progfail
