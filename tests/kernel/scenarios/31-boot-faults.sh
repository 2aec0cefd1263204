# write mtd0 meeting a page whose program fails in copy 2.
chip progfail mtd0:$((2 * 131072 / PAGE + 1))
pattern 30 $((3 + 131072 + 1000)) boot.img
nt write mtd0 boot.img
check "failed program in copy 2 exits 1" status_is 1
check "failed boot write reported" console_has "Update failed. Please try again"
snap progfail
