# SHA-256 engines on this machine's CPU: each one it runs (the portable code,
# x86's SHA extensions, ARMv8's SHA2 instructions) against the published
# digests and the portable code; one that the CPU lacks is skipped with one
# line. Needs no flash: run once, in the 2 KiB geometry, on the kernel side
# (the build host's unit tests cover the host).
if [ "$GEOM" = lp ] && [ "$PLATFORM" = kernel ]; then
    if [ -x /suite/sha256-engines ]; then
        /suite/sha256-engines >"$R/checks.engines" 2>&1
        rc=$?
        sed 's/^/--- /' "$R/checks.engines"
        check "every SHA-256 engine this CPU runs agrees with the portable code" test "$rc" -eq 0
    else
        echo "--- sha256 engines: skipped, no /suite/sha256-engines in this guest"
    fi
fi
