#!/usr/bin/env bash
# Inside the test namespace: the plain-C host prints one job to a simulated
# printer of each family, and the printer must hold the job byte for byte.
#   print_host_job.sh PRINTER_SIM PRINT_HOST MODULE
set -uo pipefail
sim_bin=$1
host=$2
module=$3
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/sim-job.sh"

sim_make_job 262144
status=0
for family in rova zaz; do
    if ! sim_start "$sim_bin" --family "$family" --address 10.77.0.5 --quiet; then
        echo "print_host_job: the $family printer-sim did not start:" >&2
        cat "$work/sim.log" >&2
        status=1
        continue
    fi
    if ! "$host" 10.77.0.5 "$job" "$family" "$module"; then
        echo "print_host_job: the $family print failed" >&2
        status=1
    fi
    if ! sim_received; then
        got="nothing"
        [ -n "$got_hash" ] && got="$got_bytes bytes, sha256 $got_hash"
        echo "print_host_job: the $family printer holds '$got', the job is '$want_bytes bytes, sha256 $want_hash'" >&2
        cat "$work/sim.log" >&2
        status=1
    fi
    sim_stop
done
exit "$status"
