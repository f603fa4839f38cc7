#!/usr/bin/env bash
# The Windows build's send path under Wine, for scripts/bench.sh: RESULT
# lines on standard output.
#
#   scripts/bench-wine.sh WORKDIR MEGABYTES ROUNDS "BENCH_CPUS" "SIM_CPUS"
#
# These are Wine figures, not Windows ones: Wine's sockets are made by its
# server process, so every socket call costs more than on Windows. The
# Windows module (portctl.exe print, one Send of the whole job) is set beside
# a plain Winsock sender under the same Wine (the module's socket options
# with 4096-byte pieces, and the system's defaults) and the Linux build's
# portctl, against the same printer in the same run. The order of the ways
# rotates from round to round. portctl's time runs from after Lock until
# Send returns, in whole milliseconds.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/default/bin
wbin=$root/build/mingw-bench/bin

# Windows path of a file (Wine's Z: drive is /).
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

inside() {
    local work=$1 runs=$2 cpus=$3 sim_cpus=$4
    local job=$work/wine-job.bin
    local bytes
    bytes=$(stat -c %s "$job")
    cd "$work" || exit 1
    taskset -c "$sim_cpus" "$bin/printer-sim" --family rova --address 10.77.0.2 --capacity 16777216 \
        --drain-rate 0 --control 47108 --quiet </dev/null >sim-wine-rova.out 2>&1 &
    local srova=$!
    taskset -c "$sim_cpus" "$bin/printer-sim" --family zaz --address 10.77.0.3 --capacity 16777216 \
        --drain-rate 0 --control 47109 --quiet </dev/null >sim-wine-zaz.out 2>&1 &
    local szaz=$!
    sleep 1
    # Seconds of one way of sending the job; empty when it failed.
    way() {
        local w=$1 family=$2 address=$3
        case $w in
        linux)
            TESSVANE_LOG=$work/module.log taskset -c "$cpus" "$bin/portctl" --json -a "$address" -f "$family" \
                print "$job" --chunk "$bytes" </dev/null 2>>wine-ways.err |
                sed -n 's/.*"elapsedMs":\([0-9]*\).*/\1/p' | awk '{ printf "%.6f", $1 / 1000 }' ;;
        module)
            TESSVANE_LOG=$(winpath "$work/module-wine.log") taskset -c "$cpus" "$root/scripts/wine-run.sh" \
                "$wbin/portctl.exe" --json -a "$address" -f "$family" print "$(winpath "$job")" --chunk "$bytes" \
                </dev/null 2>>wine-ways.err |
                sed -n 's/.*"elapsedMs":\([0-9]*\).*/\1/p' | awk '{ printf "%.6f", $1 / 1000 }' ;;
        plain | plaindefault)
            local flag=()
            [ "$w" = plaindefault ] && flag=(--default)
            taskset -c "$cpus" "$root/scripts/wine-run.sh" "$wbin/wine_plain_send.exe" "$address" \
                "$(winpath "$job")" "${flag[@]}" </dev/null 2>>wine-ways.err | sed -n 's/^seconds //p' ;;
        esac
    }
    local ways=(module plain plaindefault linux) rc=0
    for fam in rova:10.77.0.2 zaz:10.77.0.3; do
        local f=${fam%%:*} a=${fam#*:}
        for r in $(seq 0 $((runs - 1))); do
            declare -A rate=()
            for i in 0 1 2 3; do
                local w=${ways[$(((i + r) % 4))]}
                local s
                s=$(way "$w" "$f" "$a")
                if [ -z "$s" ] || [ "$s" = 0.000000 ]; then
                    echo "bench-wine: the $w way to $f failed (see $work/wine-ways.err)" >&2
                    rc=1
                    continue
                fi
                rate[$w]=$(awk -v b="$bytes" -v s="$s" 'BEGIN { printf "%.6g", b / 1e6 / s }')
                echo "RESULT wine.send.$f.$w ${rate[$w]} MB/s"
            done
            for o in plain linux; do
                [ -n "${rate[module]:-}" ] && [ -n "${rate[$o]:-}" ] &&
                    awk -v a="${rate[module]}" -v b="${rate[$o]}" -v n="wine.send.$f.module/$o" \
                        'BEGIN { printf "RESULT %s %.6g ratio\n", n, a / b }'
            done
            unset rate
        done
    done
    kill "$srova" "$szaz" 2>/dev/null
    wait 2>/dev/null
    return $rc
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit $?
fi

work=$1 mb=$2 runs=$3 cpus=$4 sim_cpus=$5
if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 ||
    ! { command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ]; }; then
    echo "bench-wine: no mingw-w64 toolchain or Wine: the Windows build's figures are left out" >&2
    exit 0
fi
# A build of its own, so that the mingw preset's folder keeps its settings.
if ! { cmake --preset mingw -B "$root/build/mingw-bench" -DMARVANE_BUILD_BENCH=ON &&
    cmake --build "$root/build/mingw-bench" -j "${MARVANE_JOBS:-8}" \
        --target Marvane31 Tessvane portctl wine_plain_send wine_netns_guard &&
    "$root/scripts/wine-prefix.sh"; } >"$work/mingw-bench.log" 2>&1; then
    echo "bench-wine: the Windows build did not build; see $work/mingw-bench.log" >&2
    exit 1
fi
head -c $((mb * 1048576)) /dev/urandom >"$work/wine-job.bin"
"$root/scripts/wine-netns-run.sh" --addresses 4 --guard "$wbin/wine_netns_guard.exe" -- \
    "$root/scripts/bench-wine.sh" --inside "$work" "$runs" "$cpus" "$sim_cpus"
