# nandsim's gravepages: every read of the page returns garbage, and read()
# still succeeds (the MTD character device hands over data whose ECC failed);
# only the kernel's ECC results tell. Plain reads and dumps see them there and
# fail; the boot verification and the environment CRC fail too. Kernel only:
# it holds the kernel's counters against the tool's status (61-ecc-garbage.sh
# has the same faults on both platforms).
kernel_only || return 0
chip garbage mtd4:5 garbage mtd0:$((131072 / PAGE + 3)) garbage mtd3:0
pattern 50 $((2 * BLOCK)) kernel.img
check "mtd4 written without reading back" "$MTDKIT" fill /dev/mtd4 50 $((2 * BLOCK))
before=$(ecc_failed 4)
nt read mtd4 0 whole.bin
after=$(ecc_failed 4)
check "the garbage reached the file" not records_begin_with whole.bin kernel.img
check "the kernel counted ECC failures" [ "$after" -gt "$before" ]
check "read mtd4 over it exits 1" status_is 1
note "read mtd4 over a page that reads back garbage: exit $NT_STATUS; the kernel's ECC failure count went from $before to $after"
nt dump
check "dump over the same page exits 1" status_is 1
rm -f ./*.mem

pattern 51 $((3 + 131072)) boot.img
nt write mtd0 boot.img
check "boot verification sees the garbage in copy 1 and fails" status_is 1
check "boot failure reported" console_has "Update failed. Please try again"

printf 'a=1\n' >env.txt
nt write mtd3 env.txt
nt read mtd3 0 env.back
check "environment read over garbage fails its CRC" status_is 1
check "CRC failure reported" console_has "Error in ENV"
