#!/bin/sh
# Long soak run: 250 ports on one simulator inside a private test network,
# random host operations from several threads and random printer faults.
# Fails on a lost byte, a hang (the watchdog prints every thread's stack), a
# leak (LeakSanitizer in the asan preset) or a heap in use that grows after
# warm-up (plain build; resident memory is printed beside it).
#   scripts/soak.sh [preset]          (default: default)
#   MARVANE_SOAK_SECONDS  run time in seconds (default 3600)
#   MARVANE_SOAK_THREADS  host threads (default 8)
#   MARVANE_SOAK_SEED     seed of the random operations and faults (default: the date)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
preset="${1:-default}"
seconds="${MARVANE_SOAK_SECONDS:-3600}"
threads="${MARVANE_SOAK_THREADS:-8}"
seed="${MARVANE_SOAK_SEED:-$(date +%s)}"
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target reliability_soak -j"${MARVANE_JOBS:-8}"
memory=""
[ "$preset" = "default" ] && memory="--check-memory"
logdir="$root/build/$preset/test-logs"
mkdir -p "$logdir"
echo "soak: $preset, $seconds s, $threads threads, seed $seed (log: $logdir/soak.log)"
TESSVANE_LOG="$logdir/soak.log" exec scripts/netns-run.sh --addresses 251 -- \
  "$root/build/$preset/bin/reliability_soak" --ports 250 --threads "$threads" --seconds "$seconds" \
  --seed "$seed" $memory
