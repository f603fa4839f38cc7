#!/usr/bin/env bash
# Inside the test namespace: the plain-C host prints one job to a simulated
# printer of each family, and the printer must hold the job byte for byte.
#   print_host_job.sh PRINTER_SIM PRINT_HOST MODULE
set -uo pipefail
sim_bin=$1
host=$2
module=$3
work="$(mktemp -d)"
sim=""
cleanup() {
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null
        wait "$sim" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

job="$work/job.prn"
head -c 262144 /dev/urandom >"$job"
want="$(stat -c %s "$job") bytes, sha256 $(sha256sum "$job" | cut -d' ' -f1)"
mkfifo "$work/sim-in"
exec 3<>"$work/sim-in"  # the simulator ends at the end of its input: kept open
status=0
for family in rova zaz; do
    log="$work/$family.log"
    "$sim_bin" --family "$family" --address 10.77.0.5 --quiet <&3 >"$log" 2>&1 &
    sim=$!
    for _ in $(seq 100); do
        grep -q "printer up" "$log" 2>/dev/null && break
        sleep 0.05
    done
    if ! "$host" 10.77.0.5 "$job" "$family" "$module"; then
        echo "print_host_job: the $family print failed" >&2
        status=1
    fi
    for _ in $(seq 200); do
        grep -q "job 1 from" "$log" && break
        sleep 0.05
    done
    got="$(sed -n 's/.*job 1 from.*: \([0-9]* bytes, sha256 [0-9a-f]*\).*/\1/p' "$log")"
    if [ "$got" != "$want" ]; then
        echo "print_host_job: the $family printer holds '${got:-nothing}', the job is '$want'" >&2
        cat "$log" >&2
        status=1
    fi
    kill "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
    sim=""
done
exit "$status"
