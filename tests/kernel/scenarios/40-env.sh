# write mtd3 and read mtd3: an environment round trip, refereed by
# fw_printenv and mkenvimage; then with mtd3's first block bad.
cat >env.txt <<'TEXT'
bootdelay=3
baudrate=115200
ipaddr=192.168.1.10
bootargs=console=ttyS0,115200 root=/dev/mtdblock6 rootfstype=jffs2 rw mtdparts=nand:1m(boot),512k(l0),512k(l1),512k(env)
bootcmd=nand read 0x82000000 0x180000 0x200000; bootm 0x82000000
empty=
TEXT
chip
nt write mtd3 env.txt
check "env write exits 0" status_is 0
nt read mtd3 0 back.txt
check "env read exits 0" status_is 0
keep back.txt plain
check "env text comes back" cmp env.txt back.txt
if [ "$PEERS" = 1 ]; then
    fw_config
    check "fw_printenv reads what write mtd3 stored" same_as_fw_printenv env.txt
    check "the block equals mkenvimage -s 2048 -p 0xff" sh -c '
        mkenvimage -s 2048 -p 0xff -o env.bin env.txt &&
        nanddump --bb=skipbad -q -l 2048 -f blk.bin /dev/mtd3 && head -c 2048 blk.bin | cmp - env.bin'
fi
snap written

chip bad mtd3:0
nt write mtd3 env.txt
check "env write past a bad first block exits 0" status_is 0
nt read mtd3 0 back-bad.txt
check "env read past a bad first block exits 0" status_is 0
keep back-bad.txt plain
if [ "$PEERS" = 1 ]; then
    fw_config
    check "fw_printenv finds it in the first good block" same_as_fw_printenv env.txt
fi
snap bad-first
