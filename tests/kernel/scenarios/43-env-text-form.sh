# The environment's text form as mkenvimage reads it: a comment, an empty
# line, a value continued with backslash-newline, an indented #, a carriage
# return and a last line without a newline. write mtd3 stores the block
# mkenvimage makes, fw_printenv shows the variables as they were written,
# and read mtd3 gives a text that writes the same block again.
printf '# board environment\nbootdelay=3\n\nbootcmd=echo a\\\necho b\n  #indented=data\ncrlf=1\r\nlast=no newline' >env.txt
chip
nt write mtd3 env.txt
check "write of the text exits 0" status_is 0
snap written
nt read mtd3 0 back.txt
check "read mtd3 exits 0" status_is 0
keep back.txt plain
nt write mtd3 back.txt
check "writing read mtd3's text back exits 0" status_is 0
snap rewritten
check "... and stores the same block" unchanged_between written rewritten 3
if [ "$PEERS" = 1 ]; then
    block_is_mkenvimage() {
        mkenvimage -s 2048 -p 0xff -o env.bin env.txt &&
            nanddump --bb=skipbad -q -l 2048 -f blk.bin /dev/mtd3 && head -c 2048 blk.bin | cmp - env.bin
    }
    check "the block (written back from read mtd3) equals mkenvimage -s 2048 -p 0xff" block_is_mkenvimage
    fw_config
    fw_printenv >fw.flash 2>&1
    printf '%s/env.bin 0x0 0x800\n' "$PWD" >/etc/fw_env.config
    check "fw_printenv shows what it shows for mkenvimage's block" sh -c 'fw_printenv >fw.file 2>&1 && cmp fw.flash fw.file'
    check "... the continued value whole" sh -c 'grep -A1 "^bootcmd=echo a\$" fw.flash | grep -q "^echo b\$"'
fi
