#!/usr/bin/env bash
# Shell functions for a script that prints a job to a simulated printer and
# checks what arrived; sourced by demo-job.sh and tests/abi/print_host_job.sh.
#
#   sim_start PRINTER_SIM ARGS...  start printer-sim with ARGS, its log in
#                                  $work/sim.log, and wait until it is up;
#                                  false when it ends instead
#   sim_stop                       end it
#   sim_make_job BYTES             a job of BYTES random bytes: $job, with
#                                  $want_bytes and $want_hash
#   sim_received                   wait for the printer's first job: sets
#                                  $got_bytes and $got_hash (empty: none);
#                                  true when they are the job's
#
# $work is a fresh folder, removed on exit together with the printer.
work="$(mktemp -d)"
sim=""
job=""
sim_stop() {
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null
        wait "$sim" 2>/dev/null
    fi
    sim=""
}
sim_cleanup() {
    sim_stop
    rm -rf "$work"
}
trap sim_cleanup EXIT

mkfifo "$work/sim-in"
exec 3<>"$work/sim-in"  # the simulator reads commands from here and ends at its end: kept open

sim_start() {
    local bin=$1
    shift
    "$bin" "$@" <&3 >"$work/sim.log" 2>&1 &
    sim=$!
    for _ in $(seq 100); do
        grep -q "printer up" "$work/sim.log" 2>/dev/null && return 0
        kill -0 "$sim" 2>/dev/null || return 1
        sleep 0.05
    done
}

sim_make_job() {
    job="$work/job.prn"
    head -c "$1" /dev/urandom >"$job"
    want_bytes="$(stat -c %s "$job")"
    want_hash="$(sha256sum "$job" | cut -d' ' -f1)"
}

sim_received() {
    for _ in $(seq 200); do
        grep -q "job 1 from" "$work/sim.log" && break
        sleep 0.05
    done
    local line
    line="$(grep "job 1 from" "$work/sim.log")"
    got_bytes="$(sed -n 's/.*: \([0-9]*\) bytes, sha256.*/\1/p' <<<"$line")"
    got_hash="$(sed -n 's/.*sha256 \([0-9a-f]*\).*/\1/p' <<<"$line")"
    [ "$got_hash" = "$want_hash" ] && [ "$got_bytes" = "$want_bytes" ]
}
