#!/bin/sh
# The guest's /usr/sbin/nandtool, which the hook runs: it logs each call and,
# for the rootfs slot of group B, runs the tool under strace when the scenario
# asks: /run/nandtool-trace (its writes and ioctls in /tmp/nandtool.trace) or /run/nandtool-kill holding N
# (SIGKILL at the N-th write(), as a power cut would stop it).
echo "$*" >>/tmp/nandtool-calls
case " $* " in
    *" mtd7 "* | *" /dev/mtd7 "*)
        if [ -s /run/nandtool-kill ]; then
            exec strace -o /tmp/nandtool-kill.trace -e trace=write \
                -e inject=write:signal=KILL:when="$(cat /run/nandtool-kill)" /suite/nandtool "$@"
        fi
        if [ -e /run/nandtool-trace ]; then
            exec strace -o /tmp/nandtool.trace -e trace=write,ioctl /suite/nandtool "$@"
        fi ;;
esac
exec /suite/nandtool "$@"
