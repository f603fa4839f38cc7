#!/usr/bin/env bash
# One demo run where the printer's address is usable (called by demo.sh):
#   demo-job.sh ADDRESS PORTCTL [PREFIX...]
# PORTCTL with its prefix is how portctl is started (for example through
# scripts/wine-run.sh for portctl.exe).
set -uo pipefail
address=$1
shift
portctl=("$@")
bin="${MARVANE_DEMO_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/default/bin}"
source "$(dirname "${BASH_SOURCE[0]}")/sim-job.sh"

# A sample job of 2 MiB; the printer drains 1.5 MB/s, so the bar has time to move.
sim_make_job 2097152
if ! sim_start "$bin/printer-sim" --family rova --address "$address" --capacity 65536 --drain-rate 1500000 --quiet; then
    echo "demo: printer-sim did not start:" >&2
    cat "$work/sim.log" >&2
    exit 1
fi

echo "== printer-sim: a Rova printer on $address"
echo "== portctl status"
"${portctl[@]}" -a "$address" status
echo "== portctl print (2 MiB)"
"${portctl[@]}" -a "$address" print "$job"
rc=$?
if [ $rc -ne 0 ]; then
    echo "demo: portctl print failed (exit status $rc)" >&2
    exit 1
fi

sim_received
ok=$?
echo "== what the printer received"
echo "job:     $want_bytes bytes, sha256 $want_hash"
echo "printer: ${got_bytes:-?} bytes, sha256 ${got_hash:-?}"
if [ $ok -eq 0 ]; then
    echo "every byte arrived"
    exit 0
fi
echo "demo: the printer did not receive the job as sent" >&2
exit 1
