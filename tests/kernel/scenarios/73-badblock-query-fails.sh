# A bad-block query that fails on the kernel (strace makes the MEMGETBADBLOCK
# of block 1 fail with EIO): every command that queries reports it, treats the
# block as bad (never erased, written or saved) and ends with status 1.
# Kernel only: the simulator has its own badblock-fail fault.
kernel_only || return 0
chip
pattern 90 $((3 * BLOCK)) kernel.img
pattern 91 $((3 + 131072)) boot.img
printf 'bootdelay=3\n' >env.txt
nt write mtd4 kernel.img
nt write mtd0 boot.img
nt write mtd3 env.txt

# failing_query ARGS...: nandtool ARGS with the query of block 1 failing; its
# console in $R/console as nt keeps it.
failing_query() {
    strace -o q.trace -e trace=ioctl "$NANDTOOL" "$@" >q.out 2>&1
    local n
    n=$(awk -v b="[$BLOCK]" '/^ioctl\(/ { n++ } /^ioctl\(.*MEMGETBADBLOCK/ && index($0, b) { print n; exit }' q.trace)
    echo "\$ nandtool $* (the query of block 1 fails)" >>"$R/console"
    if [ -z "$n" ]; then
        echo "no query of block 1" >>"$R/console"
        NT_STATUS=-1
        return 0
    fi
    strace -o /dev/null -e trace=ioctl -e inject=ioctl:error=EIO:when="$n" "$NANDTOOL" "$@" >"$R/last" 2>&1
    NT_STATUS=$?
    cat "$R/last" >>"$R/console"
    echo "exit $NT_STATUS" >>"$R/console"
}

for cmd in "read mtd4 0 k.bin" "read mtd0 0 b.bin" "erase mtd5" "write mtd5 kernel.img" "write mtd0 boot.img" "dump"; do
    failing_query $cmd
    check "$cmd: a failed bad-block query ends with 1" status_is 1
    check "$cmd: ... reported" console_has "bad-block query failed at $(hex "$BLOCK")"
    check "$cmd: ... with the kernel's error" grep -q '^ioctl: Input/output error$' "$R/last"
    rm -f ./*.mem
done
check "the read left the block out" [ "$(file_bytes k.bin)" -eq $((($(part_blocks 4) - 1) * PPB * RECORD)) ]
