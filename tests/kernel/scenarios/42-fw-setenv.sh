# fw_setenv writes the environment, read mtd3 gives back its variables.
kernel_only || return 0
chip
printf 'bootdelay=3\nserverip=10.0.0.1\n' >env.txt
nt write mtd3 env.txt
fw_config
check "fw_setenv changes a variable" fw_setenv bootdelay 5
check "fw_setenv adds a variable" fw_setenv board "nandtool test"
nt read mtd3 0 back.txt
check "read mtd3 after fw_setenv exits 0" status_is 0
printf 'bootdelay=5\nserverip=10.0.0.1\nboard=nandtool test\n' >want.txt
check "read mtd3 gives fw_setenv's variables" same_lines back.txt want.txt
check "fw_printenv agrees" same_as_fw_printenv want.txt
