# Shared by every scenario, on both platforms: the QEMU guest with nandsim
# (platform-kernel.sh) and the host with the flash simulator (platform-sim.sh).
# POSIX sh, as busybox ash and dash run it.
#
# A platform provides:
#   platform_chip         load a fresh, erased chip for $GEOM with the faults in
#                         $CHIP_BAD $CHIP_ERASEFAIL $CHIP_PROGFAIL $CHIP_GARBAGE
#                         (and, on the kernel only, random bit flips $CHIP_FLIPS)
#   on_flash CMD...       run CMD where it sees the flash (/dev/mtd0../dev/mtd9)
#   flip mtdN P BITS S... make page P read with BITS flipped bits in each
#                         ECC step S ($ECC_STEP bytes; up to $ECC_STRENGTH
#                         corrected, more uncorrectable)
#   readonly_devices      make every device read-only as the commands see it,
#                         until the next chip
#   PLATFORM              "kernel" or "sim"
#   PEERS                 1 when mtd-utils and the U-Boot tools are there
#   NANDTOOL MTDKIT       the binaries
#
# A scenario runs with its working directory empty, writes what is compared into
# $R (console, files, flash.*), and what is judged on one side alone into
# $R/checks.

# Geometry of the chip for $GEOM. Partition sizes are in erase blocks and give
# the simulator's default layout (1 MiB, 3 x 512 KiB, 2 x 2 MiB, 2 x 4 MiB,
# 2 x 1 MiB); nandsim can only make exactly ten partitions when the last one
# takes the rest of the chip, so mtd9 is larger here, and the simulator side of
# the comparison is given the same sizes.
#
# The ECC: software Hamming (256-byte steps, 1 bit corrected), or BCH
# (nandsim's bch=4 on the 2 KiB chip, bch=8 on the 4 KiB one: 512-byte steps,
# 4 or 8 bits). The BCH geometries run only the scenarios in GEOM_SCENARIOS
# (read, dump, write, restore, ECC, info and refresh), to keep the suite's time. FLIP_COR
# bits in a step are corrected and reach the kernel's bitflip threshold (the
# tool names the block); FLIP_UNC bits are one more than the code corrects.
geom_set() {
    ECC=hamming ECC_STEP=256 ECC_STRENGTH=1 NANDSIM_BCH="" GEOM_SCENARIOS=""
    case $1 in
        sp) PAGE=512 OOB=16 BLOCK=16384 IDBYTES=0x20,0x75
            PARTS="64 32 32 32 128 128 256 256 64 1056" ;;
        lp|bch4) PAGE=2048 OOB=64 BLOCK=131072 IDBYTES=0x20,0xf2,0x00,0x15
            PARTS="8 4 4 4 16 16 32 32 8 388" ;;
        4k|bch8) PAGE=4096 OOB=128 BLOCK=262144 IDBYTES=0x20,0xf2,0x00,0x26
            PARTS="4 2 2 2 8 8 16 16 4 194" ;;
        *) echo "unknown geometry $1" >&2; return 1 ;;
    esac
    case $1 in
        bch4|bch8)
            ECC=$1 ECC_STEP=512 ECC_STRENGTH=${1#bch} NANDSIM_BCH=${1#bch}
            GEOM_SCENARIOS="20-write-read-plain 21-write-sizes 22-write-faults 23-dump
                24-nandwrite-read 50-grave-pages 60-ecc-flips 61-ecc-garbage 80-restore
                81-restore-peers 82-restore-oob-image 65-info-refresh" ;;
    esac
    # The kernel's default threshold: three quarters of the strength, rounded up.
    FLIP_COR=$(((3 * ECC_STRENGTH + 3) / 4))
    FLIP_UNC=$((ECC_STRENGTH + 1))
    # mtdkit masks the ECC bytes of this layout.
    MTDKIT_ECC=$ECC
    export MTDKIT_ECC
    GEOM=$1
    PPB=$((BLOCK / PAGE))
    RECORD=$((PAGE + OOB))
}

# Whether scenario NAME runs in this geometry.
geom_runs() {
    [ -z "$GEOM_SCENARIOS" ] && return 0
    case " $(echo $GEOM_SCENARIOS) " in *" $1 "*) return 0 ;; esac
    return 1
}

# Erase blocks of partition N.
part_blocks() {
    set -- $(($1 + 1)) $PARTS
    shift "$1"
    echo "$1"
}

# First erase block of partition N on the chip.
part_first() {
    local n=$1 sum=0 i=0
    for b in $PARTS; do
        [ "$i" -lt "$n" ] || break
        sum=$((sum + b))
        i=$((i + 1))
    done
    echo "$sum"
}

part_bytes() { echo $(($(part_blocks "$1") * BLOCK)); }

# chip [bad mtdN:B]... [erasefail mtdN:B]... [progfail mtdN:P]... [garbage mtdN:P]...
#      [bitflips K]
# B is an erase block and P a page, both counted from the partition's start.
# Every listed fault is permanent: each erase, program or read of it fails
# (garbage: each read returns garbage that the ECC can't correct). bitflips:
# nandsim's random flips of up to K bits in a read page (kernel only).
chip() {
    CHIP_BAD="" CHIP_ERASEFAIL="" CHIP_PROGFAIL="" CHIP_GARBAGE="" CHIP_FLIPS="" AS_USER=""
    while [ $# -ge 2 ]; do
        case $1 in
            bad) CHIP_BAD="$CHIP_BAD $2" ;;
            erasefail) CHIP_ERASEFAIL="$CHIP_ERASEFAIL $2" ;;
            progfail) CHIP_PROGFAIL="$CHIP_PROGFAIL $2" ;;
            garbage) CHIP_GARBAGE="$CHIP_GARBAGE $2" ;;
            bitflips) CHIP_FLIPS=$2 ;;
            *) echo "chip: unknown fault $1" >&2; return 1 ;;
        esac
        shift 2
    done
    platform_chip
}

# Bad blocks listed for partition N, one count.
bad_count() {
    local n=0
    for f in $CHIP_BAD; do
        [ "${f%%:*}" = "mtd$1" ] && n=$((n + 1))
    done
    echo "$n"
}

# nt ARGS...: run nandtool; its console lines and exit status go to
# $R/console, and this run's lines alone to $R/last.
nt() {
    echo "\$ nandtool $*" >>"$R/console"
    on_flash "$NANDTOOL" "$@" >"$R/last" 2>&1
    NT_STATUS=$?
    cat "$R/last" >>"$R/console"
    echo "exit $NT_STATUS" >>"$R/console"
    return 0
}

# keep FILE [plain]: record an output file's size and hash (ECC bytes masked
# in page records unless plain), and a copy of a small one to show differences.
keep() {
    local name=$(basename "$1")
    if [ "${2:-}" = plain ]; then
        echo "$name $("$MTDKIT" fingerprint 0 0 "$1")" >>"$R/files"
    else
        echo "$name $("$MTDKIT" fingerprint "$PAGE" "$OOB" "$1")" >>"$R/files"
    fi
    if [ -f "$1" ] && [ "$(wc -c <"$1")" -le 65536 ]; then
        mkdir -p "$R/out"
        cp "$1" "$R/out/$name"
    fi
}

# snap LABEL: the state of all ten partitions, one line per used block.
snap() {
    on_flash "$MTDKIT" snapshot /dev/mtd0 /dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 \
        /dev/mtd5 /dev/mtd6 /dev/mtd7 /dev/mtd8 /dev/mtd9 >"$R/flash.$1" 2>&1
    [ "$PLATFORM" != sim ] || check "no page programmed twice without an erase ($1)" sim_single_programs
}

# check DESC CMD...: a judgement made on this side alone.
check() {
    local desc=$1
    shift
    if "$@" >"$R/.check.out" 2>&1; then
        echo "ok   $desc" >>"$R/checks"
    else
        echo "FAIL $desc" >>"$R/checks"
        sed 's/^/     | /' "$R/.check.out" >>"$R/checks"
        echo "FAIL $GEOM/$SCEN: $desc"
    fi
    rm -f "$R/.check.out"
}

# referee DESC CMD...: a check that needs the peers' tools (kernel side only).
referee() {
    [ "$PEERS" = 1 ] || return 0
    check "$@"
}

status_is() {
    [ "$NT_STATUS" -eq "$1" ] || { echo "exit status $NT_STATUS, expected $1"; return 1; }
}

console_has() {
    grep -qF -- "$1" "$R/console" || { echo "no line: $1"; return 1; }
}

# Pseudo-random input files, the same bytes on both sides.
pattern() { "$MTDKIT" pattern "$1" "$2" "$3"; }

# same_bytes A B: the two files are byte-identical.
same_bytes() { cmp "$1" "$2"; }

# all_ff FILE BYTES: FILE holds exactly BYTES bytes of 0xFF.
all_ff() { "$MTDKIT" isff "$2" "$1"; }

# Bytes that nanddump --oob --bb=skipbad gives for partition N when whole.
good_records_bytes() {
    echo $((($(part_blocks "$1") - $(bad_count "$1")) * PPB * RECORD))
}

# run_scenarios GEOMS SCENARIOS RESULTS: every scenario in every geometry.
run_scenarios() {
    local geoms=$1 scenarios=$2 results=$3 failed=0
    for g in $geoms; do
        geom_set "$g" || return 1
        for s in $scenarios; do
            SCEN=$(basename "$s" .sh)
            geom_runs "$SCEN" || continue
            R=$results/$g/$SCEN
            rm -rf "$R" "$WORKDIR"
            mkdir -p "$R" "$WORKDIR"
            echo "--- $PLATFORM $g $SCEN $(now)"
            (cd "$WORKDIR" && . "$s")
            [ $? -eq 0 ] || { echo "FAIL $g/$SCEN: scenario script failed"; echo "FAIL script" >>"$R/checks"; }
            grep -q '^FAIL' "$R/checks" 2>/dev/null && failed=1
        done
    done
    return $failed
}

# The lines of partition N in a snapshot file.
flash_section() {
    awk -v dev="/dev/mtd$2" '$1 ~ /^\/dev\// { on = ($1 == dev) } on' "$1"
}

# unchanged_between A B N...: partitions N... are the same in snapshots A and B.
unchanged_between() {
    local a=$1 b=$2
    shift 2
    for n in "$@"; do
        flash_section "$R/flash.$a" "$n" >"$R/.a"
        flash_section "$R/flash.$b" "$n" >"$R/.b"
        cmp -s "$R/.a" "$R/.b" || { echo "mtd$n changed"; diff "$R/.a" "$R/.b" | head; rm -f "$R/.a" "$R/.b"; return 1; }
    done
    rm -f "$R/.a" "$R/.b"
}

# nanddump of partition N, whole, with OOB, bad blocks skipped.
nanddump_part() { nanddump --oob --bb=skipbad -q -f "$2" "/dev/mtd$1" 2>&1; }

# Partition N reads back all 0xFF, data and OOB, in nanddump.
erased_in_nanddump() {
    nanddump_part "$1" "nd.$1" || return 1
    all_ff "nd.$1" "$(good_records_bytes "$1")"
    local rc=$?
    rm -f "nd.$1"
    return $rc
}

# Bytes of page data in the good blocks of partition N.
good_bytes() { echo $((($(part_blocks "$1") - $(bad_count "$1")) * BLOCK)); }

file_bytes() { wc -c <"$1" | tr -d ' '; }

# padded IMG BYTES OUT: IMG followed by 0xFF up to BYTES.
padded() {
    "$MTDKIT" ff $(($2 - $(file_bytes "$1"))) "$3.tail" && cat "$1" "$3.tail" >"$3"
    rm -f "$3.tail"
}

# Partition N's page data in nanddump (bad blocks skipped) is IMG, then 0xFF.
written_as_in_nanddump() {
    nanddump --bb=skipbad -q -f "nd.$1" "/dev/mtd$1" 2>&1 || return 1
    padded "$2" "$(good_bytes "$1")" "exp.$1"
    cmp "nd.$1" "exp.$1"
    local rc=$?
    rm -f "nd.$1" "exp.$1"
    return $rc
}

# FILE is byte-identical with nanddump --oob --bb=skipbad of partition N, whole.
same_as_nanddump_oob() {
    nanddump_part "$1" "nd.$1" || return 1
    cmp "$2" "nd.$1"
    local rc=$?
    rm -f "nd.$1"
    return $rc
}

# The page data of a file of records starts with IMG padded to whole pages.
records_begin_with() {
    "$MTDKIT" strip "$PAGE" "$OOB" "$1" "$1.data" || return 1
    local n=$(( ($(file_bytes "$2") + PAGE - 1) / PAGE * PAGE ))
    padded "$2" "$n" "$1.exp"
    head -c "$n" "$1.data" | cmp - "$1.exp"
    local rc=$?
    rm -f "$1.data" "$1.exp"
    return $rc
}

# kernel_only: the rest of this scenario needs the kernel (a fault the
# simulator doesn't model); on the simulator it ends here and is not compared.
kernel_only() {
    [ "$PLATFORM" = kernel ] && return 0
    echo "kernel only" >"$R/kernel-only"
    return 1
}

# fw_printenv and fw_setenv on the environment at the start of mtd3's first
# good block: U-Boot's tools skip bad blocks within the sectors they are given.
fw_config() {
    printf '/dev/mtd3 0x0 0x800 0x%x %d\n' "$BLOCK" "$(part_blocks 3)" >/etc/fw_env.config
}

# The two files hold the same lines, in any order.
same_lines() {
    sort "$1" >"$1.sorted" && sort "$2" >"$2.sorted" && cmp "$1.sorted" "$2.sorted"
    local rc=$?
    rm -f "$1.sorted" "$2.sorted"
    return $rc
}

# fw_printenv prints the variables of FILE (it lists them sorted by name).
same_as_fw_printenv() {
    fw_printenv >fw.txt 2>&1 || { cat fw.txt; return 1; }
    same_lines fw.txt "$1" || { diff fw.txt "$1"; return 1; }
}

# note TEXT: a finding recorded with the results, neither pass nor failure.
note() { echo "note $*" >>"$R/checks"; }

ecc_failed() { "$MTDKIT" eccstats "/dev/mtd$1" | sed 's/.*failed \([0-9]*\).*/\1/'; }

# not CMD...: CMD fails (for checks that something must not hold).
not() { ! "$@" >/dev/null 2>&1; }

# Blocks that a command has marked bad since the chip was loaded count as bad
# for the helpers above (good_bytes, good_records_bytes).
marked_bad() { CHIP_BAD="$CHIP_BAD $*"; }

# --- ECC reports ---------------------------------------------------------------
# The console lines for page P uncorrectable, and for N bitflips corrected in
# the erase block that holds page P.
unc_line() { printf 'uncorrectable ECC error at 0x%x\n' $(($1 * PAGE)); }
cor_line() { printf '%d bitflips corrected at 0x%x\n' "$2" $(($1 * PAGE / BLOCK * BLOCK)); }

# ecc_lines FILE [N]: the ECC lines of a console file, sorted (a block's lines
# may come in either order; blocks come in flash order). With N, only those
# printed while partition N was open (a dump opens all ten in turn).
ecc_lines() {
    awk -v dev="${2:+/dev/mtd$2}" '
        /^mtd_open: / { on = (dev == "" || $2 == dev); next }
        (on || dev == "") && /^(uncorrectable ECC error|[0-9]+ bitflips corrected) at 0x[0-9a-f]+$/' "$1" | sort
}

# ecc_is [-d N] LINE...: the last run printed exactly these ECC lines (with
# -d N: while partition N was open).
ecc_is() {
    local n=""
    [ "$1" != -d ] || { n=$2; shift 2; }
    printf '%s\n' "$@" | grep . | sort >"$R/.want"
    ecc_lines "$R/last" $n >"$R/.got"
    cmp -s "$R/.want" "$R/.got" || { echo "ECC lines:"; cat "$R/.got"; echo "expected:"; cat "$R/.want"; return 1; }
}

# nanddump_ecc N FILE [BYTES]: nanddump --oob of partition N (of its first
# BYTES) into FILE; prints its ECC report in the tool's terms: each
# uncorrectable page, and the corrected bitflips summed per erase block.
# Offsets in both are partition-relative.
nanddump_ecc() {
    nanddump --oob --bb=skipbad ${3:+-l $3} -f "$2" "/dev/mtd$1" 2>&1 >/dev/null |
        sed -nE 's/^ECC: ([0-9]+) (uncorrectable|corrected) bitflip\(s\) at offset 0x([0-9a-fA-F]+)$/\2 \1 \3/p' |
        while read -r kind n hex; do
            off=$((0x$hex))
            if [ "$kind" = uncorrectable ]; then
                printf 'uncorrectable ECC error at 0x%x\n' "$off"
            else
                echo "c $((off / BLOCK * BLOCK)) $n"
            fi
        done | awk '$1 == "c" { if (!($2 in sum)) order[++k] = $2; sum[$2] += $3; next } { print }
            END { for (i = 1; i <= k; i++) printf "%d bitflips corrected at 0x%x\n", sum[order[i]], order[i] }' | sort
}

# same_ecc_as_nanddump N FILE [unc]: nanddump's ECC report of partition N
# names the pages that the last run named while N was open, and FILE, the
# run's output for N, is byte for byte what nanddump --oob read. With unc only
# the uncorrectable pages count and the files are not compared: garbage reads
# differ from one read to the next (and so may their corrected steps).
same_ecc_as_nanddump() {
    nanddump_ecc "$1" nd.ecc >"$R/.nd" || return 1
    ecc_lines "$R/last" "$1" >"$R/.got"
    if [ "${3:-}" = unc ]; then
        grep '^uncorrectable' "$R/.nd" >"$R/.nd2"
        grep '^uncorrectable' "$R/.got" >"$R/.got2"
        mv "$R/.nd2" "$R/.nd"
        mv "$R/.got2" "$R/.got"
    fi
    cmp -s "$R/.nd" "$R/.got" || { echo "nandtool:"; cat "$R/.got"; echo "nanddump:"; cat "$R/.nd"; rm -f nd.ecc; return 1; }
    local rc=0
    [ "${3:-}" = unc ] || cmp "$2" nd.ecc || rc=1
    rm -f nd.ecc
    return $rc
}

# data_differs_only_in DATA EXPECTED P...: the page data DATA equals EXPECTED
# except within pages P... (byte offsets counted in page data).
data_differs_only_in() {
    local data=$1 want=$2
    shift 2
    [ "$(file_bytes "$data")" -eq "$(file_bytes "$want")" ] || { echo "$data: $(file_bytes "$data") bytes, not $(file_bytes "$want")"; return 1; }
    cmp -l "$data" "$want" 2>/dev/null | awk -v page="$PAGE" -v pages="$*" '
        BEGIN { n = split(pages, p, " "); for (i = 1; i <= n; i++) ok[p[i]] = 1 }
        { if (!((int(($1 - 1) / page)) in ok)) { printf "byte %d differs, page %d\n", $1 - 1, int(($1 - 1) / page); bad = 1; exit } }
        END { exit bad }'
}

# The page data of a file of records.
records_data() { "$MTDKIT" strip "$PAGE" "$OOB" "$1" "$2"; }

# The last ECC step of a page.
last_step() { echo $((PAGE / ECC_STEP - 1)); }

# MEMGETBADBLOCK reports block B of partition N bad (through mtdkit snapshot).
block_is_bad() {
    on_flash "$MTDKIT" snapshot "/dev/mtd$1" | grep -q "^  $2 bad\$" || { echo "block $2 of mtd$1 is not bad"; return 1; }
}

hex() { printf '0x%x' "$1"; }
