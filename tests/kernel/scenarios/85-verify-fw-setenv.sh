# The environment changed by U-Boot's own tools: verify agrees with fw_setenv
# when it made the text's changes, and names the variable it didn't.
kernel_only || return 0
[ "$PEERS" = 1 ] || return 0
chip
printf 'bootdelay=3\nipaddr=10.0.0.2\nserial=7\n' >env.txt
printf 'bootdelay=3\nipaddr=10.0.0.9\nnew=1\n' >env2.txt
nt write mtd3 env.txt
fw_config
fw_setenv ipaddr 10.0.0.9
fw_setenv serial
fw_setenv new 1
nt verify mtd3 env2.txt
check "verify after fw_setenv made the text's changes exits 0" status_is 0
check "... Verify success" console_has "Verify success"
fw_setenv bootdelay 5
nt verify mtd3 env2.txt
check "verify after another fw_setenv exits 1" status_is 1
check "... names the variable" console_has "variable bootdelay differs"
