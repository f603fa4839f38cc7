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

# A sample job of 2 MiB; the printer drains 1.5 MB/s, so the bar has time to move.
job="$work/job.prn"
head -c 2097152 /dev/urandom >"$job"

mkfifo "$work/sim-in"
exec 3<>"$work/sim-in"  # the simulator reads commands from here; kept open
"$bin/printer-sim" --family rova --address "$address" --capacity 65536 --drain-rate 1500000 --quiet \
    <&3 >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do
    grep -q "printer up" "$work/sim.log" 2>/dev/null && break
    if ! kill -0 "$sim" 2>/dev/null; then
        echo "demo: printer-sim did not start:" >&2
        cat "$work/sim.log" >&2
        exit 1
    fi
    sleep 0.05
done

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

for _ in $(seq 200); do
    grep -q "job 1 from" "$work/sim.log" && break
    sleep 0.05
done
line="$(grep "job 1 from" "$work/sim.log")"
got_bytes="$(sed -n 's/.*: \([0-9]*\) bytes, sha256.*/\1/p' <<<"$line")"
got_hash="$(sed -n 's/.*sha256 \([0-9a-f]*\).*/\1/p' <<<"$line")"
want_bytes="$(stat -c %s "$job")"
want_hash="$(sha256sum "$job" | cut -d' ' -f1)"
echo "== what the printer received"
echo "job:     $want_bytes bytes, sha256 $want_hash"
echo "printer: ${got_bytes:-?} bytes, sha256 ${got_hash:-?}"
if [ "$got_hash" = "$want_hash" ] && [ "$got_bytes" = "$want_bytes" ]; then
    echo "every byte arrived"
    exit 0
fi
echo "demo: the printer did not receive the job as sent" >&2
exit 1
