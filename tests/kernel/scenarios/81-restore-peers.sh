# restore against the peers: pages with OOB bytes of their own written by
# nandwrite --oob survive a round trip; restore mtdx and nandwrite --oob of the
# same dump file give the same flash in nanddump --oob; damaged dumps are
# refused with nothing erased; sha256sum checks the dump; a backup through
# "read ... -" over a pipe equals the file. Needs the peers: kernel only.
kernel_only || return 0
chip bad mtd1:0 bad mtd5:1 bad mtd8:2
for n in 1 4 5 6 8; do "$MTDKIT" fill /dev/mtd$n $((n + 20)) $((2 * BLOCK)); done

# OOB bytes of one's own in mtd6: record 1 (with data) and the first record of
# block 3 (erased data), bytes 8 to 11, free in the Hamming layouts.
own_oob() {
    printf '\132\133\134\135' | dd of="$1" bs=1 seek=$(($2 * RECORD + PAGE + 8)) conv=notrunc 2>/dev/null
}
nanddump_part 6 own.bin
own_oob own.bin 1
own_oob own.bin $((3 * PPB))
check "flash_erase of mtd6" flash_erase -q /dev/mtd6 0 0
check "nandwrite --oob of pages with OOB of their own" nandwrite --oob -q /dev/mtd6 own.bin
check "nanddump --oob shows them" same_as_nanddump_oob 6 own.bin

dump_all() { for n in 0 1 2 3 4 5 6 7 8 9; do nanddump_part $n "$1.$n" >/dev/null || return 1; done; }
same_dumps() { for n in 0 1 2 3 4 5 6 7 8 9; do cmp "$1.$n" "$2.$n" || return 1; done; }

mkdir backup && cd backup
nt dump
check "dump exits 0" status_is 0
check "sha256sum -c SHA256SUMS" sha256sum -c SHA256SUMS
cd ..
check "nanddump --oob of all ten before" dump_all before
for n in 0 1 2 3 4 5 6 7 8 9; do check "flash_erase mtd$n" flash_erase -q /dev/mtd$n 0 0; done
cd backup
nt restore
check "restore exits 0" status_is 0
cd ..
check "nanddump --oob of all ten after the restore" dump_all after
check "every partition is back, OOB of their own included" same_dumps before after

# restore mtdx and nandwrite --oob of one dump file agree.
nt restore mtd7 backup/rootfs_0.mem
check "restore mtd7 exits 0" status_is 0
nanddump_part 7 by-tool.bin
check "flash_erase mtd7" flash_erase -q /dev/mtd7 0 0
check "nandwrite --oob of the same file" nandwrite --oob -q /dev/mtd7 backup/rootfs_0.mem
check "restore mtd7 and nandwrite --oob give the same flash" same_as_nanddump_oob 7 by-tool.bin

# Damaged dumps: one byte changed, cut short, another geometry; nothing erased.
check "nanddump --oob of all ten before the refusals" dump_all kept
cd backup
cp kernel_0.mem kernel_0.keep
printf '\001' | dd of=kernel_0.mem bs=1 seek=5000 conv=notrunc 2>/dev/null
nt restore
check "a changed byte is refused" status_is 255
check "the changed file is named" console_has "kernel_0.mem: SHA-256 does not match SHA256SUMS"
nt restore mtd4 kernel_0.mem
check "restore mtd4 of the changed file is refused" status_is 255
cp kernel_0.keep kernel_0.mem
truncate -s $(($(file_bytes app_1.mem) - 1)) app_1.mem
nt restore
check "a file cut short is refused" status_is 255
cd ..
nt restore mtd4 backup/rootfs_0.mem
check "a file of another size of partition is refused" status_is 255
check "nanddump --oob of all ten after the refusals" dump_all refused
check "the refusals erased nothing" same_dumps kept refused

# A backup over a pipe equals the file; an MTD device is no output.
nt read mtd4 0 kernel.bin
"$NANDTOOL" read mtd4 0 - 2>pipe.err | cat >kernel.pipe
check "read mtd4 0 - through a pipe equals the file" same_bytes kernel.bin kernel.pipe
check "its console went to standard error" grep -q "^Read size" pipe.err
"$NANDTOOL" read mtd6 0 - 2>/dev/null | gzip >rootfs.gz
nt read mtd6 0 rootfs.bin
gzip -dc rootfs.gz >rootfs.back
check "read mtd6 0 - | gzip gives the file back" same_bytes rootfs.bin rootfs.back
nanddump_part 4 mtd4.before
nt read mtd1 0 /dev/mtd4
check "an MTD device as output is refused" status_is 255
check "with its line" console_has "/dev/mtd4 is an MTD device, refusing to write to it"
"$NANDTOOL" read mtd1 0 - >/dev/mtd4 2>stdout.err
check "standard output on an MTD device is refused" grep -q "standard output is an MTD device, refusing to write to it" stdout.err
for report in info "info mtd5" metrics "metrics mtd5"; do
    # shellcheck disable=SC2086 # the command and its partition as two words
    "$NANDTOOL" $report >/dev/mtd4 2>stdout.err
    check "$report onto an MTD device exits 255" test $? = 255
    check "$report onto an MTD device is refused" grep -qx "standard output is an MTD device, refusing to write to it" stdout.err
done
check "mtd4 was not written" same_as_nanddump_oob 4 mtd4.before
