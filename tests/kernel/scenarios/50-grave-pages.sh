# nandsim's gravepages: every read of the page returns garbage, and read()
# still succeeds (the MTD character device hands over data whose ECC failed).
# The tool can't see that in plain reads and dumps; where it compares (boot
# verification) or checks a CRC (environment) it must fail. The simulator has
# no such fault.
kernel_only || return 0
chip garbage mtd4:5 garbage mtd0:$((131072 / PAGE + 3)) garbage mtd3:0
pattern 50 $((2 * BLOCK)) kernel.img
nt write mtd4 kernel.img
check "write mtd4 exits 0" status_is 0
before=$(ecc_failed 4)
nt read mtd4 0 whole.bin
after=$(ecc_failed 4)
check "the garbage reached the file" not records_begin_with whole.bin kernel.img
check "the kernel counted ECC failures" [ "$after" -gt "$before" ]
note "read mtd4 over a page that reads back garbage: exit $NT_STATUS; the kernel's ECC failure count went from $before to $after, read() returned success"
nt dump
note "dump over the same page: exit $NT_STATUS"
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
