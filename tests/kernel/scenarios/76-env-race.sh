# Debian's fw_setenv and nandtool on mtd3 at the same moment, as an update
# engine and an operator run them: every nandtool command that reads or
# changes the environment waits for libubootenv's lock, so fw_setenv never
# fails and every environment left on the flash, or saved in a dump, is
# whole. Then a board whose fw_env.config describes a redundant environment:
# refused before anything is erased. And refresh mtd3 judged on the
# environment's own pages. One geometry and one architecture: none of it
# depends on the chip or the processor, and the sixty rounds (a whole restore
# and a whole dump each of twenty) cost two minutes of an emulated amd64.
kernel_only || return 0
[ "$PEERS" = 1 ] || return 0
# Where it doesn't run it is left out of the comparisons between runs.
[ "$GEOM" = lp ] && [ "$(uname -m)" = x86_64 ] || { echo "amd64 lp only" >"$R/kernel-only"; return 0; }
chip
mkdir -p /var/lock
fw_config
printf 'bootdelay=3\nserverip=10.0.0.1\n' >env.txt
nt write mtd3 env.txt
nt dump
check "the dump to restore from" status_is 0
ROUNDS=20
echo "start at $(now) s" >"$R/race.log"

ENV_LOCK=/var/lock/fw_printenv.lock

# Which of fw_setenv's ioctls erases the environment: the window between that
# erase and its program is where an unlocked writer or reader does harm.
strace -o setenv.trace -e trace=ioctl fw_setenv probe 1 >/dev/null 2>&1
ERASE_CALL=$(grep -n MEMERASE setenv.trace | head -n 1 | cut -d: -f1)
check "fw_setenv erases the environment with MEMERASE" [ -n "$ERASE_CALL" ]
fw_setenv probe >/dev/null 2>&1

# The environment's first page reads erased.
env_erased() {
    dd if=/dev/mtd3 of=page0 bs="$PAGE" count=1 2>/dev/null && "$MTDKIT" isff "$PAGE" page0
}

# start_setenv I: fw_setenv r<I>=1 in the background, its pid in SETENV_PID.
# In even rounds strace holds it $WINDOW microseconds just after it erased
# the environment, and the function returns in that window: a nandtool started then meets a
# fw_setenv half way through its write. In odd rounds the two start together.
start_setenv() {
    if [ $(($1 % 2)) -eq 0 ] && [ -n "$ERASE_CALL" ]; then
        strace -o /dev/null -e trace=ioctl -e inject=ioctl:delay_exit="$WINDOW":when="$ERASE_CALL" \
            fw_setenv "r$1" 1 >setenv.out 2>&1 &
        SETENV_PID=$!
        local n=0
        until env_erased || [ "$n" -ge 300 ]; do n=$((n + 1)); done
    else
        fw_setenv "r$1" 1 >setenv.out 2>&1 &
        SETENV_PID=$!
    fi
}

# race NAME CMD...: ROUNDS rounds of fw_setenv and CMD at the same moment.
# After each, fw_printenv must read the environment, and it must be one that
# the two in some order give: the restored one, or that with r<I>; never
# with the previous round's r<I-1>, which only a fw_setenv that read before
# the restore and wrote after it would leave (a lost restore). The counts of
# failures go to RACE_*, and to race.log.
race() {
    local name=$1 i=0 setenv_failed=0 unreadable=0 nt_failed=0 lost=0
    shift
    while [ "$i" -lt "$ROUNDS" ]; do
        start_setenv "$i"
        "$NANDTOOL" "$@" >race.out 2>&1 || { nt_failed=$((nt_failed + 1)); cat race.out >>"$R/race.log"; }
        wait "$SETENV_PID" || { setenv_failed=$((setenv_failed + 1)); cat setenv.out >>"$R/race.log"; }
        if fw_printenv >printed.txt 2>&1; then
            [ "$i" -eq 0 ] || ! grep -q "^r$((i - 1))=" printed.txt || lost=$((lost + 1))
        else
            unreadable=$((unreadable + 1))
        fi
        i=$((i + 1))
    done
    echo "$name: nandtool failed $nt_failed, fw_setenv failed $setenv_failed, unreadable $unreadable," \
        "restore lost $lost (at $(now) s)" >>"$R/race.log"
    RACE_SETENV_FAILED=$setenv_failed RACE_UNREADABLE=$unreadable RACE_NT_FAILED=$nt_failed RACE_LOST=$lost
}

WINDOW=500000
race restore-one restore mtd3 uboot_env.mem
check "restore mtd3 raced by fw_setenv: fw_setenv never fails" [ "$RACE_SETENV_FAILED" -eq 0 ]
check "... fw_printenv always reads the environment" [ "$RACE_UNREADABLE" -eq 0 ]
check "... every restore succeeds" [ "$RACE_NT_FAILED" -eq 0 ]
check "... and none is lost" [ "$RACE_LOST" -eq 0 ]
# The whole restore checks every file before it writes: a longer window
# reaches its write of mtd3.
WINDOW=2500000
race restore-all restore
WINDOW=500000
check "restore raced by fw_setenv: fw_setenv never fails" [ "$RACE_SETENV_FAILED" -eq 0 ]
check "... fw_printenv always reads the environment" [ "$RACE_UNREADABLE" -eq 0 ]
check "... every restore succeeds" [ "$RACE_NT_FAILED" -eq 0 ]
check "... and none is lost" [ "$RACE_LOST" -eq 0 ]

# The dump's environment, judged by fw_printenv reading the saved page data
# as a file.
mkdir dumps
dumped_env_reads() {
    "$MTDKIT" strip "$PAGE" "$OOB" dumps/uboot_env.mem dumps/env.bin || return 1
    printf '%s/dumps/env.bin 0x0 0x800 0x800\n' "$PWD" >dumps/fw_env.config
    fw_printenv -c dumps/fw_env.config >/dev/null 2>&1
}
i=0 torn=0 setenv_failed=0
while [ "$i" -lt "$ROUNDS" ]; do
    start_setenv "$i"
    (cd dumps && "$NANDTOOL" dump >../race.out 2>&1) || cat race.out >>"$R/race.log"
    wait "$SETENV_PID" || setenv_failed=$((setenv_failed + 1))
    dumped_env_reads || torn=$((torn + 1))
    i=$((i + 1))
done
echo "dump: fw_setenv failed $setenv_failed, environments saved torn $torn (at $(now) s)" >>"$R/race.log"
check "dump raced by fw_setenv: no saved environment fails its CRC" [ "$torn" -eq 0 ]
check "... fw_setenv never fails" [ "$setenv_failed" -eq 0 ]

# Held for the whole wait (the wait's sleeps skipped by strace): refused.
snap before-erase
echo "\$ (holding $ENV_LOCK) nandtool erase mtd3" >>"$R/console"
"$MTDKIT" lock "$ENV_LOCK" strace -f -o /dev/null -e trace=/nanosleep -e inject=/nanosleep:retval=0 \
    "$NANDTOOL" erase mtd3 >"$R/last" 2>&1
NT_STATUS=$?
cat "$R/last" >>"$R/console"
check "erase mtd3 while fw_setenv's lock is held: refused" status_is 255
check "... saying so" grep -qx '/var/lock/fw_printenv.lock is busy' "$R/last"
snap after-erase
check "... mtd3 untouched" unchanged_between before-erase after-erase 3
check "... and fw_printenv still reads it" fw_printenv

# A redundant environment in blocks 0 and 1, as the board's config says.
redundant() {
    mkenvimage -r -s 0x800 -o red.bin env.txt &&
        flash_erase -q /dev/mtd3 0 0 &&
        nandwrite -p -q /dev/mtd3 red.bin &&
        nandwrite -p -q -s "$BLOCK" /dev/mtd3 red.bin
}
check "mkenvimage -r written to blocks 0 and 1" redundant
printf '/dev/mtd3 0x0 0x800 0x%x 1\n/dev/mtd3 0x%x 0x800 0x%x 1\n' "$BLOCK" "$BLOCK" "$BLOCK" >/etc/fw_env.config
check "fw_printenv reads the redundant pair" fw_printenv
snap before-redundant
for cmd in "write mtd3 env.txt" "refresh mtd3" "restore mtd3 uboot_env.mem" "restore" "read mtd3 0 out.txt"; do
    nt $cmd
    check "redundant board: $cmd refused" status_is 255
    check "... saying why" grep -qx '/etc/fw_env.config describes another environment layout for mtd3' "$R/last"
done
snap after-redundant
check "... nothing erased" unchanged_between before-redundant after-redundant 0 1 2 3 4 5 6 7 8 9
check "... fw_printenv still reads it" fw_printenv

# refresh mtd3: a worn page outside the environment's pages (block 2) is
# reported, the environment left alone; fw_printenv reads it.
fw_config
nt write mtd3 env.txt
flip mtd3 $((2 * PPB + 1)) "$FLIP_COR" 0
snap before-refresh
nt refresh mtd3
check "refresh mtd3 with a worn block beside the environment exits 0" status_is 0
check "... names that block" grep -q "bitflips corrected at 0x$(printf %x $((2 * BLOCK)))" "$R/last"
check "... and leaves the environment alone" grep -qx 'nothing to refresh' "$R/last"
snap after-refresh
check "... nothing erased" unchanged_between before-refresh after-refresh 3
check "... fw_printenv reads it" same_as_fw_printenv env.txt
