# write sizes at the edges: empty, one byte, one page, exactly the good blocks,
# one byte more than the good blocks, more than the partition.
chip bad mtd8:2
for size in 0 1 $PAGE $(good_bytes 8) $(($(good_bytes 8) + 1)) $(($(part_bytes 8) + 1)); do
    pattern "$size" "$size" img.$size
    nt write mtd8 img.$size
    nt read mtd8 0 back.$size
    keep back.$size
done
check "an image larger than the good blocks is refused" console_has "Not enough good blocks"
snap end
