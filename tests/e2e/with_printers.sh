#!/usr/bin/env bash
# Inside the test namespace: starts two simulated printers (Rova on
# 10.77.0.5, control socket 127.0.0.1:47005; ZAZ on 10.77.0.6, control
# socket 127.0.0.1:47006), runs the Windows program under Wine, and stops the
# printers it started.
#   with_printers.sh PRINTER_SIM PROGRAM.exe [args...]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sim=$1
shift
if [ ! -x "$sim" ]; then
  echo "with_printers: $sim is missing (build the default preset first)" >&2
  exit 77
fi
logs=$(mktemp -d)
"$sim" --family rova --address 10.77.0.5 --control 47005 --quiet </dev/null >"$logs/rova.log" 2>&1 &
rova=$!
"$sim" --family zaz --address 10.77.0.6 --control 47006 --quiet </dev/null >"$logs/zaz.log" 2>&1 &
zaz=$!
for _ in $(seq 50); do
  grep -q "control socket" "$logs/rova.log" && grep -q "control socket" "$logs/zaz.log" && break
  sleep 0.1
done
E2E_PRINTERS=1 "$here/../../scripts/wine-run.sh" "$@"
status=$?
kill "$rova" "$zaz" 2>/dev/null
wait "$rova" "$zaz" 2>/dev/null
if [ "$status" -ne 0 ]; then
  # The last lines of each: a long run's control commands fill the rest.
  for log in "$logs/rova.log" "$logs/zaz.log"; do
    echo "--- $(basename "$log" .log) printer log (last 60 lines)" >&2
    tail -n 60 "$log" | cut -c1-300 >&2
  done
fi
rm -rf "$logs"
exit "$status"
