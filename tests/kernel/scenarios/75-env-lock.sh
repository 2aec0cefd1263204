# The environment commands share libubootenv's lock, /var/lock/fw_printenv.lock:
# while fw_setenv's mechanism (flock on that file) holds it past their wait,
# write mtd3 and read mtd3 are refused before they touch the flash; while nandtool holds it, a
# second holder is turned away. (mtdkit lock takes the lock as fw_setenv does.) Kernel only: the simulator keeps the lock file
# in its flash directory.
kernel_only || return 0
chip
mkdir -p /var/lock
printf 'bootdelay=3\n' >env.txt
printf 'bootdelay=4\n' >env2.txt
nt write mtd3 env.txt
check "write mtd3 with /var/lock there" status_is 0

nt_under_lock() {
    echo "\$ (holding $ENV_LOCK) nandtool $*" >>"$R/console"
    # nandtool waits for the holder; strace makes the wait's sleeps return
    # at once, so it reaches the end of its wait without the suite waiting.
    "$MTDKIT" lock "$ENV_LOCK" strace -f -o /dev/null -e trace=/nanosleep -e inject=/nanosleep:retval=0 \
        "$NANDTOOL" "$@" >"$R/last" 2>&1
    NT_STATUS=$?
    cat "$R/last" >>"$R/console"
    echo "exit $NT_STATUS" >>"$R/console"
}
ENV_LOCK=/var/lock/fw_printenv.lock
nt_under_lock write mtd3 env2.txt
check "write mtd3 while the lock is held: refused" status_is 255
check "... saying so" grep -qx '/var/lock/fw_printenv.lock is busy' "$R/last"
nt_under_lock read mtd3 0 held.txt
check "read mtd3 while the lock is held: refused" status_is 255
check "... with no output file" [ ! -e held.txt ]
nt read mtd3 0 back.txt
check "the environment is unchanged" same_lines back.txt env.txt

# The reverse: nandtool held just after its device lock (strace delays that
# flock), so it holds the environment lock then; another holder can't take it.
strace -o /dev/null -e trace=flock -e inject=flock:delay_exit=3000000:when=2 "$NANDTOOL" write mtd3 env2.txt >held.out 2>&1 &
held=$!
sleep 1
check "while nandtool writes mtd3, the lock is taken" not "$MTDKIT" lock "$ENV_LOCK"
wait "$held"
check "... and the write completes" grep -qx 'Update success' held.out
check "afterwards the lock is free" "$MTDKIT" lock "$ENV_LOCK"
rm -rf /var/lock
nt write mtd3 env.txt
check "without /var/lock the write goes on" status_is 0
