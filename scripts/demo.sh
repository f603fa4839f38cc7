#!/bin/sh
# Prints a sample job through the module to a simulated Rova printer and
# shows that the printer received every byte: the printer's SHA-256 of the
# job against the job file's. The printer gets an address of its own in a
# private network namespace (10.77.0.5) when one can be made, else it runs
# on 127.77.0.5 on this computer's loopback (ports below 1024 need root).
#
#   scripts/demo.sh [BIN_DIR]      (default build/default/bin)
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/default/bin}" && pwd) || exit 2

if [ "${DEMO_INSIDE:-}" = "1" ]; then
    address=$2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # A sample job: 256 KiB of printable text.
    i=0
    : > "$work/job.txt"
    while [ "$i" -lt 4096 ]; do
        printf 'Marvane sample job, line %05d: the quick brown fox jumps over the lazy dog\n' "$i" | cut -c1-63 >> "$work/job.txt"
        i=$((i + 1))
    done
    # With a control socket the printer runs until it is stopped, whatever
    # its standard input does.
    "$bin/printer-sim" --family rova --address "$address" --control "$3" --quiet < /dev/null > "$work/printer.log" 2>&1 &
    printer=$!
    tries=0
    while ! grep -q . "$work/printer.log" 2>/dev/null && [ "$tries" -lt 20 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    "$bin/mv_print_host" "$address" "$work/job.txt" rova
    host=$?
    # The job ends when the printer has taken it; wait for its record.
    tries=0
    while ! grep -q ' job 1 ' "$work/printer.log" && [ "$tries" -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill "$printer" 2>/dev/null
    wait "$printer" 2>/dev/null
    echo "--- printer log"
    grep -v ' control from \| snmp from ' "$work/printer.log"
    sent=$(sha256sum "$work/job.txt" | cut -d' ' -f1)
    bytes=$(wc -c < "$work/job.txt" | tr -d ' ')
    line=$(grep ' job 1 ' "$work/printer.log" | head -n 1)
    got=$(printf '%s\n' "$line" | sed -n 's/.*sha256 \([0-9a-f]*\).*/\1/p')
    gotBytes=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9]*\) bytes.*/\1/p')
    echo "--- result"
    echo "job file: $bytes bytes, sha256 $sent"
    echo "printer:  ${gotBytes:-?} bytes, sha256 ${got:-none}"
    if [ "$host" -eq 0 ] && [ "$got" = "$sent" ] && [ "$gotBytes" = "$bytes" ]; then
        echo "the printer received every byte of the job"
        exit 0
    fi
    echo "MISMATCH: the printer did not receive the job as sent"
    exit 1
fi

DEMO_INSIDE=1 "$here/netns-run.sh" --addresses 8 -- "$0" "$bin" 10.77.0.5 47000
status=$?
if [ "$status" -eq 77 ]; then
    echo "(no network namespace: the printer runs on 127.77.0.5)"
    DEMO_INSIDE=1 exec "$0" "$bin" 127.77.0.5 47000
fi
exit "$status"
