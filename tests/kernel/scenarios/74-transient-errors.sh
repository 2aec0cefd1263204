# Errors that are not the chip's fault (strace makes one request fail with
# EINTR or ENOMEM, instead of carrying it out): no block is marked bad. EINTR
# is a request broken off: it is made again and the command succeeds; ENOMEM
# ends the command as a failure that names the error. EIO, the chip's own
# failure, still retires the block. Kernel only: the simulator has its own
# -errno faults.
kernel_only || return 0
chip
pattern 92 $((3 * BLOCK)) kernel.img
pattern 93 $((3 + 131072)) boot.img
printf 'bootdelay=3\n' >env.txt
nt write mtd5 kernel.img
nt read mtd5 $((2 * BLOCK)) k.mem

bad_blocks_now() { cat /sys/class/mtd/mtd$1/bad_blocks; }

# fresh: the partition the next command writes is erased first (with $FRESH,
# "erase mtdN"), so that it holds nothing of its input: a write leaves alone
# the blocks that already hold their part, and would make no request to fail.
fresh() { [ -z "${FRESH:-}" ] || "$NANDTOOL" $FRESH >/dev/null 2>&1; }

# failing CALL ERRNO ARGS...: nandtool ARGS with its first CALL (an ioctl
# request name, or "write" for a program through write()) on the device failing
# with ERRNO once.
failing() {
    local call=$1 err=$2 n
    shift 2
    fresh
    strace -o t.trace -e trace=openat,ioctl,write "$NANDTOOL" "$@" >t.out 2>&1
    if [ "$call" = write ]; then
        local fd
        fd=$(sed -n 's/^openat(.*"\/dev\/mtd[0-9]*", O_RDWR.* = \([0-9]*\)$/\1/p' t.trace | head -n 1)
        n=$(awk -v fd="write($fd," '/^write\(/ { n++ } index($0, fd) == 1 { print n; exit }' t.trace)
        set -- -e trace=write -e inject=write:error="$err":when="$n" "$NANDTOOL" "$@"
    else
        n=$(awk -v c="$call" '/^ioctl\(/ { n++ } /^ioctl\(/ && index($0, c) { print n; exit }' t.trace)
        set -- -e trace=ioctl -e inject=ioctl:error="$err":when="$n" "$NANDTOOL" "$@"
    fi
    echo "\$ nandtool ... (its $call number ${n:-none} fails with $err)" >>"$R/console"
    if [ -z "$n" ]; then
        NT_STATUS=-1
        return 0
    fi
    fresh
    strace -o /dev/null "$@" >"$R/last" 2>&1
    NT_STATUS=$?
    cat "$R/last" >>"$R/console"
    echo "exit $NT_STATUS" >>"$R/console"
}

for job in "MEMERASE:5:erase mtd5" "MEMERASE:5:write mtd5 kernel.img" "write:5:write mtd5 kernel.img" \
    "MEMERASE:0:write mtd0 boot.img" "write:0:write mtd0 boot.img" "MEMERASE:3:write mtd3 env.txt" \
    "write:3:write mtd3 env.txt" "MEMERASE:5:restore mtd5 k.mem" "MEMWRITE:5:restore mtd5 k.mem"; do
    call=${job%%:*}
    rest=${job#*:}
    mtd=${rest%%:*}
    cmd=${rest#*:}
    FRESH="erase mtd$mtd"
    for err in EINTR ENOMEM; do
        before=$(bad_blocks_now "$mtd")
        failing "$call" "$err" $cmd
        check "$cmd, $call $err: no block marked bad" [ "$(bad_blocks_now "$mtd")" -eq "$before" ]
        check "$cmd, $call $err: ... nor said to be" not grep -q 'marked bad' "$R/last"
        if [ "$err" = EINTR ]; then
            check "$cmd, $call $err: made again, done" status_is 0
        else
            check "$cmd, $call $err: a failure" status_is 1
            check "$cmd, $call $err: ... naming the error" grep -q 'Cannot allocate memory' "$R/last"
        fi
    done
done
# The chip's own failure still retires the block (restore erases one block per
# request; a failed request over several blocks is first made again block by
# block, where the injected failure is gone).
before=$(bad_blocks_now 5)
FRESH="erase mtd5"
failing MEMERASE EIO restore mtd5 k.mem
check "restore mtd5, MEMERASE EIO: the block is retired" [ "$(bad_blocks_now 5)" -eq $((before + 1)) ]
check "restore mtd5, MEMERASE EIO: ... and the records go on in the next block" status_is 0
