# verify: the flash compared with an image, a boot image, an environment or a
# dump, reading only (the flash is unchanged after every verify, and nanddump
# reads what the write put there); a write of the image already there erases
# and programs nothing; a block that fails to erase (nandsim's weakblocks) is
# retired by the write and passed over by the verify as the write passes over
# it; an uncorrectable page counts as a difference, in every form.
chip bad mtd5:1 erasefail mtd5:3
pattern 82 $((4 * BLOCK + 3 * PAGE + 5)) kernel.img
# The same image with its third block changed.
head -c $((2 * BLOCK)) kernel.img >other.img
pattern 83 "$BLOCK" other.mid
cat other.mid >>other.img
tail -c +$((3 * BLOCK + 1)) kernel.img >>other.img

nt write mtd5 kernel.img
check "write over a weak block exits 0" status_is 0
check "... retires it" console_has "block $(hex $((3 * BLOCK))) failed to erase, marked bad"
marked_bad mtd5:3
referee "nanddump reads the image back" written_as_in_nanddump 5 kernel.img
snap written
nt verify mtd5 kernel.img
check "verify of the image written exits 0" status_is 0
check "... Verify success" console_has "Verify success"
nt verify mtd5 other.img
check "verify of another image exits 1" status_is 1
check "... names its first differing page (the image's third block lies in block 4)" console_has "$(hex $((4 * BLOCK))) differs"
check "... Verify failed" console_has "Verify failed"
snap verified
check "verify changed nothing" unchanged_between written verified 5

nt write mtd5 kernel.img
check "the same image again exits 0" status_is 0
check "... left every block alone" console_has "5 of 5 blocks already held the image"
snap again
check "... and changed nothing" unchanged_between written again 5

# An uncorrectable page in the image, one corrected bitflip elsewhere.
flip mtd5 $((5 * PPB + 1)) 2 0
flip mtd5 2 1 0
nt verify mtd5 kernel.img
check "verify over an uncorrectable page exits 1" status_is 1
check "... names the page as the reads do" ecc_is "$(unc_line $((5 * PPB + 1)))" "$(cor_line 2 1)"
check "... and as a difference" console_has "$(hex $((5 * PPB * PAGE + PAGE))) differs"

# The boot copies and the environment.
pattern 84 $((3 + 131072)) boot.img
nt write mtd0 boot.img
nt verify mtd0 boot.img
check "verify of the boot image exits 0" status_is 0
check "... copy 3 holds it" console_has "boot copy 3 at 0x60000 holds the image"
flip mtd0 $((0x20000 / PAGE + 3)) 2 0
nt verify mtd0 boot.img
check "verify of a damaged boot copy exits 1" status_is 1
check "... names that copy" console_has "boot copy 1 at 0x20000 differs"
printf 'bootdelay=3\nipaddr=10.0.0.2\nserial=7\n' >env.txt
nt write mtd3 env.txt
printf 'bootdelay=3\nipaddr=10.0.0.9\nnew=1\n' >env2.txt
nt verify mtd3 env2.txt
check "verify of another environment exits 1" status_is 1
check "... names the changed variable" console_has "variable ipaddr differs"
check "... the missing one" console_has "variable new is missing"
check "... the one not in the file" console_has "variable serial is not in the file"
# An uncorrectable page in block 1 of mtd3, the environment itself intact.
nt verify mtd3 env.txt
check "verify of the environment written exits 0" status_is 0
flip mtd3 $((PPB + 1)) 2 0
nt verify mtd3 env.txt
check "verify of the environment over an uncorrectable page of block 1 exits 1" status_is 1
check "... names the page" ecc_is "$(unc_line $((PPB + 1)))"
check "... Verify failed" grep -qx "Verify failed" "$R/last"

# A dump verified, a partition changed after it, restored, verified again.
chip bad mtd4:2
for n in 1 4 6; do on_flash "$MTDKIT" fill /dev/mtd$n $n $((3 * BLOCK)); done
mkdir d && cd d
nt dump
snap dumped
nt verify
check "verify of a fresh dump exits 0" status_is 0
check "... every partition is the same" sh -c "[ \$(grep -c ': same\$' '$R/last') -eq 10 ]"
check "... Verify success" console_has "Verify success"
snap dump_verified
check "verify changed nothing" unchanged_between dumped dump_verified 0 1 2 3 4 5 6 7 8 9
nt write mtd6 ../other.img
nt verify
check "verify after a partition changed exits 1" status_is 1
check "... names its first differing block" console_has "0x0 differs"
check "... Verify failed" console_has "Verify failed"
nt restore
check "restore exits 0" status_is 0
check "... left alone the blocks that held their records" console_has "blocks already held the image"
nt verify
check "verify after the restore exits 0" status_is 0
snap restored
check "the flash is as it was dumped" unchanged_between dumped restored 0 1 2 3 4 5 6 7 8 9
referee "sha256sum -c SHA256SUMS passes" sha256sum -c SHA256SUMS
# An uncorrectable page in a partition the dump holds.
flip mtd1 1 2 0
nt verify
check "verify of the dump over an uncorrectable page exits 1" status_is 1
check "... names the page as the reads do" ecc_is "$(unc_line 1)"
check "... and as a difference" grep -qx "$(hex "$PAGE") differs" "$R/last"
check "... Verify failed" grep -qx "Verify failed" "$R/last"
cd ..
