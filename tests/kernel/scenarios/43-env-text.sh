# write mtd3 of texts in U-Boot's text form, as kept for mkenvimage: comments,
# empty lines and values continued with a backslash. fw_printenv and
# mkenvimage referee the block; read mtd3 gives the text back in the same
# form, and writing that gives the same block. Then write mtd3 - from a pipe,
# a here-document and fw_printenv's own output.

# nt_from PRODUCER ARGS...: nandtool with PRODUCER's output piped into its
# standard input. The console shows the pipe without the producer, which
# differs between the platforms when what it prints doesn't.
nt_from() {
    local producer=$1
    shift
    echo "\$ ... | nandtool $*" >>"$R/console"
    NT_STATUS=$($producer | { on_flash "$NANDTOOL" "$@" >>"$R/console" 2>&1; echo $?; })
    echo "exit $NT_STATUS" >>"$R/console"
}

# The first 2048 bytes of mtd3's first good block are mkenvimage's block of
# the text.
block_is_mkenvimage_of() {
    mkenvimage -s 2048 -p 0xff -o "$1.bin" "$1" &&
        nanddump --bb=skipbad -q -l 2048 -f blk.bin /dev/mtd3 && head -c 2048 blk.bin | cmp - "$1.bin"
}

# fw_printenv prints exactly FILE: every variable, sorted by name, values with
# their newlines as they are.
fw_printenv_prints() {
    fw_printenv >fw.txt 2>&1 || { cat fw.txt; return 1; }
    cmp fw.txt "$1" || { diff fw.txt "$1"; return 1; }
}

cat >env.txt <<'TEXT'
# board defaults, as kept for mkenvimage
bootdelay=3

#ipaddr=10.0.0.2
ipaddr=192.168.1.10
bootcmd=nand read 0x82000000 0x180000 0x200000; \
bootm 0x82000000
 #indented=data
preboot=echo one\
# a comment inside the value
\
echo two
serial=ttyS0,115200
TEXT
# What read mtd3 writes: no comments or empty lines, a newline in a value as
# a backslash and a newline.
cat >want-back.txt <<'TEXT'
bootdelay=3
ipaddr=192.168.1.10
bootcmd=nand read 0x82000000 0x180000 0x200000; \
bootm 0x82000000
 #indented=data
preboot=echo one\
\
echo two
serial=ttyS0,115200
TEXT
# fw_printenv prints values as they are, and sorts by name.
printf '%s\n' ' #indented=data' 'bootcmd=nand read 0x82000000 0x180000 0x200000; ' \
    'bootm 0x82000000' bootdelay=3 ipaddr=192.168.1.10 'preboot=echo one' '' 'echo two' \
    serial=ttyS0,115200 >want-fw.txt

chip
nt write mtd3 env.txt
check "text-form write exits 0" status_is 0
nt read mtd3 0 back.txt
check "text-form read exits 0" status_is 0
keep back.txt plain
check "read mtd3 writes the text form back" same_bytes back.txt want-back.txt
if [ "$PEERS" = 1 ]; then
    fw_config
    check "fw_printenv shows the variables without comments, values continued" fw_printenv_prints want-fw.txt
    check "the block equals mkenvimage's of the text" block_is_mkenvimage_of env.txt
    check "mkenvimage makes the same block of the text read back" block_is_mkenvimage_of back.txt
fi
snap text
nt write mtd3 back.txt
check "writing the text read back exits 0" status_is 0
snap text-again
check "writing the text read back gives the same block" unchanged_between text text-again 3

# From standard input: a pipe and a here-document give the same block as the
# file.
chip
nt_from "cat env.txt" write mtd3 -
check "write mtd3 - from a pipe exits 0" status_is 0
snap piped
check "the pipe gives the file's block" unchanged_between text piped 3
chip
nt write mtd3 - <<'TEXT'
# second environment, single-line values
bootdelay=5
#serverip=10.0.0.9
serverip=10.0.0.1

board=nandtool test
TEXT
check "write mtd3 - from a here-document exits 0" status_is 0
printf 'board=nandtool test\nbootdelay=5\nserverip=10.0.0.1\n' >want-fw2.txt
nt read mtd3 0 back2.txt
keep back2.txt plain
check "the here-document's variables come back" same_lines back2.txt want-fw2.txt
if [ "$PEERS" = 1 ]; then
    fw_config
    check "fw_printenv shows the here-document's variables" fw_printenv_prints want-fw2.txt
fi

# fw_printenv's output piped into write mtd3 -: the same variables, now in
# fw_printenv's order (by name). Where there is no fw_printenv, the text it
# prints stands in for it.
if [ "$PEERS" = 1 ]; then producer=fw_printenv; else producer="cat want-fw2.txt"; fi
nt_from "$producer" write mtd3 -
check "fw_printenv | write mtd3 - exits 0" status_is 0
nt read mtd3 0 back3.txt
keep back3.txt plain
check "read mtd3 gives fw_printenv's text" same_bytes back3.txt want-fw2.txt
if [ "$PEERS" = 1 ]; then
    check "fw_printenv shows the same variables again" fw_printenv_prints want-fw2.txt
    check "the block equals mkenvimage's of fw_printenv's text" block_is_mkenvimage_of want-fw2.txt
fi
snap fw-piped
