# One writer at a time: a command holds an advisory lock on its device
# (exclusive for write and erase, shared for reads), so a second command on a
# device in use is refused at once with "/dev/mtdN is busy" (255), and two
# reads may share one. The first command is held for 2 s just after it took
# its lock (strace delays the return of its flock call); /proc/locks shows
# when it holds it. Also: a write whose console closes goes on, and one told
# to stop (SIGTERM) stops after the current block. Kernel only, in lp (the
# geometry does not matter here).
kernel_only || return 0
[ "$GEOM" = lp ] || return 0
chip
pattern 82 $((4 * BLOCK)) kernel.img
pattern 83 $((2 * BLOCK)) other.img
nt write mtd4 kernel.img
inode=$(stat -c %i /dev/mtd4)

# hold ARGS...: nandtool ARGS in the background, once it holds its lock.
hold() {
    strace -o /dev/null -e trace=flock -e inject=flock:delay_exit=2000000 "$NANDTOOL" "$@" >held.out 2>&1 </dev/null &
    HELD=$!
    local i=0
    while ! grep -q "FLOCK .*:$inode " /proc/locks; do
        i=$((i + 1))
        [ $i -lt 250 ] || { echo "no lock on /dev/mtd4 within 5 s"; return 1; }
        usleep 20000
    done
}
held_ends() {
    wait "$HELD"
    local rc=$?
    [ "$rc" -eq "$1" ] || { echo "the held command ended with $rc"; cat held.out; return 1; }
    [ -z "${2:-}" ] || grep -qF -- "$2" held.out || { echo "no line: $2"; cat held.out; return 1; }
}

# held command | second command | its status
while IFS='|' read -r first second want; do
    check "held: nandtool $first" hold $first
    nt $second
    check "nandtool $second while nandtool $first runs: exit $want" status_is "$want"
    [ "$want" != 255 ] || check "... reported busy" console_has "/dev/mtd4 is busy"
    case $first in
        write*) check "... the held write succeeds" held_ends 0 "Update success" ;;
        *) check "... the held read succeeds" held_ends 0 ;;
    esac
done <<'TABLE'
write mtd4 kernel.img|write mtd4 other.img|255
write mtd4 kernel.img|erase mtd4|255
write mtd4 kernel.img|read mtd4 0 r.bin|255
read mtd4 0 a.bin|write mtd4 other.img|255
read mtd4 0 a.bin|read mtd4 0 b.bin|0
write mtd4 kernel.img|write mtd5 other.img|0
TABLE
referee "mtd4 holds the held writes' image" written_as_in_nanddump 4 kernel.img
check "two reads at once read the same" cmp a.bin b.bin

# SIGTERM while held: the write stops with "interrupted" and 1.
check "held: nandtool write mtd4 other.img" hold write mtd4 other.img
pid=$(awk -v ino=":$inode" '$2 == "FLOCK" && $6 ~ ino "$" { print $5 }' /proc/locks | head -n1)
kill -TERM "$pid"
check "a write sent SIGTERM ends with 1" held_ends 1 "interrupted"

# A console that closes (| head -n 1) does not stop the write.
{ "$NANDTOOL" write mtd5 kernel.img; echo $? >pipe.status; } | head -n 1 >/dev/null
check "a write whose console closed exits 0" [ "$(cat pipe.status)" = 0 ]
referee "... and mtd5 holds the image" written_as_in_nanddump 5 kernel.img
