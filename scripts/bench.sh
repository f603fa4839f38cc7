#!/usr/bin/env bash
# Runs every benchmark and writes docs/performance.md (`make bench`).
#
# Needs root: the printers get addresses of their own in private network
# namespaces, and the delaying links are made of tap devices. Installs the
# tools that only the benchmarks need (vde2, the CUPS socket backend, ping,
# python3) when they are missing. Every benchmark process is pinned to two
# cores (BENCH_CPUS, default the last two) and the simulator to two others
# (BENCH_SIM_CPUS), so that other work on the machine disturbs them less.
#
# Settings (environment): BENCH_RUNS (rounds of each comparison, default 5),
# BENCH_SCALE_RUNS (runs of each scale size, default 2), BENCH_SCALE_SECONDS
# (measuring stretch, default 10), BENCH_MB (megabytes per job on the
# direct path, default 64), BENCH_LINK_MB (on the delaying links, default 8),
# BENCH_SAMPLES (status changes per port in the latency run, default 5),
# BENCH_LATENCY_PORTS (ports sampling status changes in parallel, default
# 20), BENCH_CALL_SAMPLES (Open / Lock / data event cycles, default 100),
# BENCH_WINE=0 (leave out the Windows build's figures under Wine),
# BENCH_PARTS (the parts to run, default "codec direct link scale wine";
# the report keeps the sections of the parts not run from the last report),
# BENCH_OUT (report, default docs/performance.md), BENCH_QUICK=1 (a short
# pass for checking the harness).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
PATH="$PATH:/usr/sbin:/sbin"

runs=${BENCH_RUNS:-5}
parts=" ${BENCH_PARTS:-codec direct link scale wine} "
part() { case $parts in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
scale_runs=${BENCH_SCALE_RUNS:-2}
scale_seconds=${BENCH_SCALE_SECONDS:-10}
mb=${BENCH_MB:-64}
link_mb=${BENCH_LINK_MB:-8}
samples=${BENCH_SAMPLES:-5}
latency_ports=${BENCH_LATENCY_PORTS:-20}
call_samples=${BENCH_CALL_SAMPLES:-100}
out=${BENCH_OUT:-docs/performance.md}
scale_sizes="1 50 250"
if [ "${BENCH_QUICK:-0}" = 1 ]; then
    runs=2 scale_runs=1 scale_seconds=3 mb=16 link_mb=2 samples=2 latency_ports=4 call_samples=5 scale_sizes="1 50"
fi

# The latency printers sit at 10.77.0.10 (Rova) and 10.77.0.40 (ZAZ).
if [ "$latency_ports" -lt 1 ] || [ "$latency_ports" -gt 30 ]; then
    echo "bench: BENCH_LATENCY_PORTS is 1..30" >&2
    exit 2
fi

cores=$(nproc)
if [ "$cores" -ge 4 ]; then
    cpus=${BENCH_CPUS:-$((cores - 2)),$((cores - 1))}
    sim_cpus=${BENCH_SIM_CPUS:-$((cores - 4)),$((cores - 3))}
else
    cpus=${BENCH_CPUS:-0-$((cores - 1))}
    sim_cpus=${BENCH_SIM_CPUS:-$cpus}
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "bench: needs root (network namespaces and tap devices)" >&2
    exit 1
fi

# --- Tools of the benchmarks only ------------------------------------------
need=()
command -v vde_switch >/dev/null 2>&1 && command -v wirefilter >/dev/null 2>&1 || need+=(vde2)
[ -x /usr/lib/cups/backend/socket ] || need+=(cups)
command -v ping >/dev/null 2>&1 || need+=(iputils-ping)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
    echo "bench: installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${MARVANE_JOBS:-8}" >/dev/null

started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
bin=$root/build/default/bin
work=$root/build/default/bench-run
rm -rf "$work"
mkdir -p "$work"
results=$work/results.txt
: >"$results"
export TESSVANE_LOG=$work/module.log
pin=(taskset -c "$cpus")
simpin=(taskset -c "$sim_cpus")

log() { echo "bench: $*" >&2; }

# Google Benchmark JSON -> RESULT lines (times per iteration, ratios of pairs).
gbench() {
    python3 "$root/scripts/bench-report.py" gbench "$@" >>"$results"
}

# --- Codecs and the control round trip (loopback) ---------------------------
part codec && log "codecs and control round trip, $runs runs"
part codec && for i in $(seq 1 "$runs"); do
    "${pin[@]}" "$bin/snmp_bench" --benchmark_out="$work/snmp-$i.json" --benchmark_out_format=json >/dev/null
    gbench "$work/snmp-$i.json"
    "${pin[@]}" "$bin/bench_net" --benchmark_filter='Vesk|PlainHeader|PlainUdp' \
        --benchmark_out="$work/net-$i.json" --benchmark_out_format=json >/dev/null
    gbench "$work/net-$i.json"
done

# printer-sim ends at the end of its standard input unless it has a command
# port (--control), so every simulator started here gets one.

# --- One namespace: throughput and latency -----------------------------------
cat >"$work/direct.sh" <<EOF
#!/bin/sh
set -u
cd "$work"
${simpin[*]} "$bin/printer-sim" --family rova --address 10.77.0.2 --capacity 16777216 --drain-rate 0 \
    --control 47101 --quiet </dev/null >sim-rova.out 2>sim-rova.err &
rova=\$!
${simpin[*]} "$bin/printer-sim" --family zaz --address 10.77.0.3 --capacity 16777216 --drain-rate 0 \
    --control 47102 --quiet </dev/null >sim-zaz.out 2>sim-zaz.err &
zaz=\$!
# The latency run's printers: one per port that samples status changes.
${simpin[*]} "$bin/printer-sim" --family rova --address 10.77.0.10 --count $latency_ports \
    --control 47106 --quiet </dev/null >sim-lrova.out 2>sim-lrova.err &
lrova=\$!
${simpin[*]} "$bin/printer-sim" --family zaz --address 10.77.0.40 --count $latency_ports \
    --control 47107 --quiet </dev/null >sim-lzaz.out 2>sim-lzaz.err &
lzaz=\$!
# ZAZ's real peers: net-snmp's agent and p910nd on 10.77.0.4.
mkdir -p /var/lock/p910nd
printf 'agentAddress udp:10.77.0.4:161\nrocommunity vantor\n' >snmpd-real.conf
# p910nd refuses to start while another one holds its lock file: it gets a
# lock folder of its own in a mount namespace of its own.
unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/lock/p910nd &&
    exec /usr/sbin/p910nd -f /dev/null -i 10.77.0.4 -d 0' >p910nd.out 2>&1 &
p910=\$!
/usr/sbin/snmpd -f -Lf snmpd-real.log -C -c snmpd-real.conf -p snmpd-real.pid >/dev/null 2>&1 &
snmpd=\$!
sleep 2
rc=0
${pin[*]} "$bin/bench_module" send --family rova --address 10.77.0.2 --megabytes $mb --rounds $runs \
    --control 47101 --cups /usr/lib/cups/backend/socket --workdir "$work" || rc=1
${pin[*]} "$bin/bench_module" send --family zaz --address 10.77.0.3 --megabytes $mb --rounds $runs \
    --control 47102 --cups /usr/lib/cups/backend/socket --workdir "$work" || rc=1
${pin[*]} "$bin/bench_module" send --family zaz --address 10.77.0.4 --label zazreal --megabytes $mb --rounds $runs \
    --cups /usr/lib/cups/backend/socket --workdir "$work" || rc=1
${pin[*]} "$bin/bench_module" latency --family rova --address 10.77.0.10 --control 47106 \
    --samples $samples --ports $latency_ports --call-samples $call_samples --status-interval 500 || rc=1
${pin[*]} "$bin/bench_module" latency --family zaz --address 10.77.0.40 --control 47107 \
    --samples $samples --ports $latency_ports --call-samples $call_samples --status-interval 500 || rc=1
kill \$rova \$zaz \$lrova \$lzaz \$p910 \$snmpd
wait
exit \$rc
EOF
chmod +x "$work/direct.sh"
if part direct; then
    log "throughput and latency on the test network ($mb MB per job, $runs rounds)"
    scripts/netns-run.sh --addresses 70 -- "$work/direct.sh" | grep '^RESULT' >>"$results" ||
        log "a throughput or latency run failed; see the messages above"
fi

# --- Delaying links: throughput ----------------------------------------------
# "0": the vde path alone (its own round trip, about 0.2 ms, is the shortest
# this link gives); "LR1": 1 ms added towards the printer. wirefilter takes
# a fraction (-d 0.5) but adds no delay for it: its delays are whole
# milliseconds, so a round trip of 1 ms is 1 ms one way plus the path's own.
# "LR10": 10 ms towards the printer, a branch office across a VPN.
links="0 LR1 LR10"
part link || links=""
for delay in $links; do
    name=mvbench$$
    linkdir=$work/link-$delay
    log "throughput across the vde link, delay $delay ($link_mb MB per job)"
    scripts/bench-link.sh up "$name" "$delay" 2 "$linkdir"
    # The round trip, sample by sample, so the report shows its spread.
    ip netns exec "$name-h" ping -c 100 -i 0.01 10.77.0.2 |
        sed -n "s/.*time=\([0-9.]*\) ms.*/RESULT link.$delay.rtt_ms \1 ms/p" >>"$results"
    ip netns exec "$name-p" "${simpin[@]}" "$bin/printer-sim" --family rova --address 10.77.0.2 \
        --capacity 16777216 --drain-rate 0 --control 47103 --quiet </dev/null >"$linkdir/sim-rova.out" 2>&1 &
    srova=$!
    ip netns exec "$name-p" "${simpin[@]}" "$bin/printer-sim" --family zaz --address 10.77.0.3 \
        --capacity 16777216 --drain-rate 0 --control 47104 --quiet </dev/null >"$linkdir/sim-zaz.out" 2>&1 &
    szaz=$!
    sleep 1
    for fam in rova:10.77.0.2 zaz:10.77.0.3; do
        ip netns exec "$name-h" "${pin[@]}" "$bin/bench_module" send --family "${fam%%:*}" --address "${fam#*:}" \
            --megabytes "$link_mb" --rounds "$runs" --cups /usr/lib/cups/backend/socket --workdir "$linkdir" |
            sed -n "s/^RESULT send\./RESULT link.$delay.send./p" >>"$results" || log "send across link $delay failed"
    done
    kill "$srova" "$szaz" 2>/dev/null || true
    wait "$srova" "$szaz" 2>/dev/null || true
    scripts/bench-link.sh down "$name" "$linkdir"
done

# --- Scale: many ports in one host process, one simulator ----------------------
cat >"$work/scale.sh" <<EOF
#!/bin/sh
set -u
cd "$work"
rc=0
for fam in rova zaz; do
    ${simpin[*]} "$bin/printer-sim" --family \$fam --address 10.77.0.1 --count 250 --capacity 65536 \
        --control 47105 --quiet </dev/null >sim-scale-\$fam.out 2>&1 &
    sim=\$!
    sleep 2
    for n in $scale_sizes; do
        for lock in "" --locked; do
            for r in \$(seq 1 $scale_runs); do
                ${pin[*]} "$bin/bench_module" scale --family \$fam --address 10.77.0.1 --ports \$n \$lock \
                    --seconds $scale_seconds || rc=1
            done
        done
    done
    kill \$sim
    wait \$sim
done
exit \$rc
EOF
chmod +x "$work/scale.sh"
if part scale; then
    log "scale: $scale_sizes ports, unlocked and locked, $scale_runs runs of ${scale_seconds}s"
    scripts/netns-run.sh --addresses 250 -- "$work/scale.sh" | grep '^RESULT' >>"$results" ||
        log "a scale run failed; see the messages above"
fi

# --- The Windows build's send path under Wine (scripts/bench-wine.sh) ---------
if [ "${BENCH_WINE:-1}" = 1 ] && part wine; then
    log "the Windows build's send path under Wine ($mb MB per job, $runs rounds)"
    scripts/bench-wine.sh "$work" "$mb" "$runs" "$cpus" "$sim_cpus" | grep '^RESULT' >>"$results" ||
        log "the Wine run failed; see the messages above"
fi

# --- Report --------------------------------------------------------------------
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
python3 scripts/bench-report.py report "$results" --started "$started" --load-start "$load_start" \
    --load-end "$load_end" --cpus "$cpus" --sim-cpus "$sim_cpus" --runs "$runs" \
    --scale-runs "$scale_runs" --scale-seconds "$scale_seconds" --mb "$mb" --link-mb "$link_mb" \
    --samples "$samples" --latency-ports "$latency_ports" --call-samples "$call_samples" \
    --keep-from "$out" >"$out.new"
mv "$out.new" "$out"
log "wrote $out (raw figures in $results)"
