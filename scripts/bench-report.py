#!/usr/bin/env python3
"""Figures of scripts/bench.sh: turns Google Benchmark output into RESULT
lines, and RESULT lines into docs/performance.md.

  bench-report.py gbench FILE.json        RESULT lines on standard output
  bench-report.py report RESULTS [opts]   the report on standard output
                                          (--keep-from OLD: sections without
                                          new figures come from OLD)

A RESULT line is "RESULT name value unit". Every name may appear many times
(one per run or round); the report gives min, median and max of each.
"""
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

# Ratios computed inside one run of a Google Benchmark program:
# (result name, numerator, denominator, time field).
GBENCH_RATIOS = [
    ("codec.snmp.module/netsnmp", "ModuleCodec", "NetSnmpLibrary", "cpu_time"),
    ("codec.snmp.fulldecode/netsnmp", "ModuleFullDecode", "NetSnmpLibrary", "cpu_time"),
    ("codec.veldo.module/plain", "BM_VeskBuildExtract", "BM_PlainHeaderBuildParse", "cpu_time"),
    ("control.roundtrip.time/plainudp", "BM_VeskSendReceive/real_time", "BM_PlainUdpRoundTrip/real_time", "real_time"),
    ("control.roundtrip.cpu/plainudp", "BM_VeskSendReceive/real_time", "BM_PlainUdpRoundTrip/real_time", "cpu_time"),
]
GBENCH_NAMES = {
    "ModuleCodec": "codec.snmp.module_ns",
    "ModuleFullDecode": "codec.snmp.fulldecode_ns",
    "NetSnmpLibrary": "codec.snmp.netsnmp_ns",
    "BM_VeskBuildExtract": "codec.veldo.module_ns",
    "BM_PlainHeaderBuildParse": "codec.veldo.plain_ns",
    "BM_VeskSendReceive/real_time": "control.roundtrip.module",
    "BM_PlainUdpRoundTrip/real_time": "control.roundtrip.plainudp",
}

# Targets: (pattern, comparison, limit).
TARGETS = [
    (r"^send\.rova\.module/flowplain$", ">=", 0.90),
    (r"^send\.zaz\.module/plain$", ">=", 0.80),
    (r"^send\.zaz\.module/cups$", ">=", 0.90),
    (r"^send\.zazreal\.module/cups$", ">=", 0.90),
    (r"^send\.rova\.module/cups$", ">=", 0.90),
    (r"^link\..*\.send\.rova\.module/cups$", ">=", 0.90),
    (r"^link\..*\.send\.rova\.module/flowplain$", ">=", 0.90),
    (r"^link\..*\.send\.zaz\.module/plain$", ">=", 0.80),
    (r"^link\..*\.send\.zaz\.module/cups$", ">=", 0.90),
    (r"^scale\..*\.cpu_s_per_port_hour$", "<=", 3.6),
    (r"^scale\..*\.250\.process_core_pct$", "<=", 25.0),
    (r"^scale\..*\.250\.rss_kib_per_port$", "<=", 256.0),
    (r"^codec\..*/(netsnmp)$", "<=", 1.0),
    (r"^control\.roundtrip\..*/plainudp$", "<=", 1.5),
]

# Figures of a plain socket's bytes in flight: shown in their own table.
FLIGHT = r"\.(inflight_kib|inflight_peak_kib|sndbuf_kib|tcp_rtt_ms)$"

SECTIONS = [
    ("Print throughput on the test network", r"^send\."),
    ("Print throughput across the delaying link", r"^link\."),
    ("Scale: ports in one host process", r"^scale\."),
    ("Latency", r"^latency\."),
    ("Codecs and the control round trip", r"^(codec|control)\."),
    ("The Windows build's send path under Wine (Wine figures, not Windows)", r"^wine\."),
]

HOW = {
    r"^send\.": "scripts/netns-run.sh --addresses 4 -- sh -c 'printer-sim --family F --address 10.77.0.2 "
    "--capacity 16777216 --control 47101 --quiet & sleep 1; bench_module send --family F --address 10.77.0.2 "
    "--megabytes M --rounds R --control 47101 --cups /usr/lib/cups/backend/socket'; `send.zazreal`: snmpd and "
    "p910nd on 10.77.0.4 (scripts/bench.sh), bench_module send --family zaz --address 10.77.0.4 --label zazreal",
    r"^link\.": "scripts/bench-link.sh up NAME DELAY 2 DIR; ip netns exec NAME-p printer-sim --family F "
    "--address 10.77.0.2 --capacity 16777216 --control 47103 --quiet & ip netns exec NAME-h bench_module send "
    "--family F --address 10.77.0.2 --megabytes M --rounds R --cups /usr/lib/cups/backend/socket; "
    "scripts/bench-link.sh down NAME DIR",
    r"^scale\.": "scripts/netns-run.sh --addresses 250 -- sh -c 'printer-sim --family F --address 10.77.0.1 "
    "--count 250 --control 47105 --quiet & sleep 2; bench_module scale --family F --address 10.77.0.1 --ports N [--locked] --seconds S'",
    r"^latency\.": "scripts/netns-run.sh --addresses 30 -- sh -c 'printer-sim --family F --address 10.77.0.10 "
    "--count P --control 47106 --quiet & sleep 1; bench_module latency --family F --address 10.77.0.10 "
    "--control 47106 --samples K --ports P --call-samples C --status-interval 500'",
    r"^wine\.": "scripts/bench-wine.sh WORKDIR MEGABYTES ROUNDS BENCH_CPUS SIM_CPUS",
    r"^(codec|control)\.": "build/default/bin/snmp_bench; build/default/bin/bench_net "
    "--benchmark_filter='Vesk|PlainHeader|PlainUdp'",
}


def gbench(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rows[b["name"]] = {"real_time": b["real_time"] * scale, "cpu_time": b["cpu_time"] * scale}
    for name, result in GBENCH_NAMES.items():
        if name in rows:
            if result.startswith("control."):
                print(f"RESULT {result}.time_us {rows[name]['real_time'] / 1e3:.6g} us")
                print(f"RESULT {result}.cpu_us {rows[name]['cpu_time'] / 1e3:.6g} us")
            else:
                print(f"RESULT {result} {rows[name]['cpu_time']:.6g} ns")
    for result, a, b, field in GBENCH_RATIOS:
        if a in rows and b in rows and rows[b][field] > 0:
            print(f"RESULT {result} {rows[a][field] / rows[b][field]:.6g} ratio")


def read_results(path):
    values, units, order = {}, {}, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4 or parts[0] != "RESULT":
                continue
            name, unit = parts[1], parts[3]
            try:
                value = float(parts[2])
            except ValueError:
                continue
            if name not in values:
                values[name] = []
                order.append(name)
            values[name].append(value)
            units[name] = unit
    return values, units, order


def target_of(name):
    for pattern, op, limit in TARGETS:
        if re.search(pattern, name):
            return op, limit
    return None


def verdict(name, vals):
    t = target_of(name)
    if not t:
        return "", ""
    op, limit = t
    med = statistics.median(vals)
    ok = med >= limit if op == ">=" else med <= limit
    return f"{op} {limit:g}", "met" if ok else "**missed**"


def fmt(v):
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def machine(opts):
    lines = []
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f"{kb / 1048576:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    load = ""
    if opts.get("load-start") and opts.get("load-end"):
        load = f"{opts['load-start']} (1, 5, 15 min) at the start, {opts['load-end']} at the end"
    else:
        try:
            load = " ".join(open("/proc/loadavg").read().split()[:3]) + " (1, 5, 15 min) at the end"
        except OSError:
            pass
    lines.append(f"- CPU: {model or platform.processor()}, {os.cpu_count()} logical cores; memory {mem}")
    lines.append(f"- Kernel: {platform.release()}; load average of the machine: {load}")
    try:
        compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
        lines.append(f"- Compiler: {compiler}; preset `default` (RelWithDebInfo)")
    except (OSError, IndexError):
        pass
    return lines


def report(path, opts):
    values, units, order = read_results(path)
    out = []
    out.append("# Performance")
    out.append("")
    out.append(
        "Written by `make bench` (scripts/bench.sh); do not edit by hand: the notes at the end come "
        "from bench/performance-notes.md. Every figure is the min / median / max over the runs shown; "
        "a ratio is taken inside one run, side by side with its baseline against the same printer, and "
        "a target is judged on the median."
    )
    out.append("")
    out.append("## Machine and settings")
    out.append("")
    started = opts.get("started") or time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())
    out.append(f"- Taken {started} on a machine shared with other builds; figures move from run to run with its load.")
    out.extend(machine(opts))
    out.append(f"- Benchmark processes pinned to cores {opts.get('cpus')}, printer-sim to cores {opts.get('sim-cpus')} "
               "(taskset).")
    out.append(f"- Rounds per comparison: {opts.get('runs')}; job size {opts.get('mb')} MB on the test network, "
               f"{opts.get('link-mb')} MB across the delaying link; scale: {opts.get('scale-runs')} run(s) of "
               f"{opts.get('scale-seconds')} s per size; latency: {opts.get('call-samples')} Open / Lock / data "
               f"cycles per family, status changes {opts.get('samples')} per port on {opts.get('latency-ports')} "
               "ports in parallel.")
    out.append("- The module runs as shipped, with its logging library beside it (records to a scratch file).")
    old = old_sections(opts.get("keep-from"))
    kept = [t for t, p in SECTIONS if t in old and not any(re.search(p, n) for n in order)]
    if kept:
        out.append("- Kept from the report before (not run this time, its own machine state): " +
                   "; ".join(kept) + ".")
    out.append("")
    for title, pattern in SECTIONS:
        names = [n for n in order if re.search(pattern, n) and not re.search(FLIGHT, n)]
        if not names:
            if title in kept:
                out.extend(old[title])
            continue
        out.append(f"## {title}")
        out.append("")
        out.append("| figure | unit | n | min | median | max | target | |")
        out.append("|---|---|---|---|---|---|---|---|")
        for n in names:
            v = values[n]
            t, ok = verdict(n, v)
            out.append(f"| `{n}` | {units[n]} | {len(v)} | {fmt(min(v))} | {fmt(statistics.median(v))} | "
                       f"{fmt(max(v))} | {t} | {ok} |")
        out.append("")
        for p, how in HOW.items():
            if p == pattern:
                out.append(f"Reproduce: `{how}`")
                out.append("")
        if pattern == r"^scale\.":
            out.extend(scale_slopes(values))
        if pattern in (r"^send\.", r"^link\."):
            out.extend(flight_table(values, order, pattern))
        if pattern == r"^link\.":
            out.extend(inflight_bound(values))
        if pattern == r"^latency\.":
            out.extend(distribution(values, names))
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "performance-notes.md")
    if os.path.exists(notes):
        out.append(open(notes).read().rstrip())
        out.append("")
    print("\n".join(out))


def old_sections(path):
    """The sections of an earlier report by title, each as its lines up to
    the next heading of the same level."""
    sections = {}
    if not path or not os.path.exists(path):
        return sections
    title = None
    for line in open(path).read().splitlines():
        if line.startswith("## "):
            title = line[3:].strip()
            sections[title] = []
        if title is not None:
            sections[title].append(line)
    return sections


def scale_slopes(values):
    """How the cost grows: per family and lock state, the figures at each
    size and the slope of process CPU and resident memory per added port."""
    lines = []
    groups = {}
    for n, v in values.items():
        m = re.match(r"^scale\.(\w+)\.(locked|unlocked)\.(\d+)\.(\w+)$", n)
        if m:
            groups.setdefault((m.group(1), m.group(2)), {}).setdefault(int(m.group(3)), {})[m.group(4)] = \
                statistics.median(v)
    if not groups:
        return lines
    lines.append("Growth with the number of ports (medians; slope between the smallest and largest size):")
    lines.append("")
    lines.append("| family | state | sizes | process % of one core | slope %/port | RSS KiB/port | threads/port |")
    lines.append("|---|---|---|---|---|---|---|")
    for (fam, state), sizes in sorted(groups.items()):
        ks = sorted(sizes)
        cores = [sizes[k].get("process_core_pct", 0) for k in ks]
        slope = (cores[-1] - cores[0]) / (ks[-1] - ks[0]) if len(ks) > 1 and ks[-1] != ks[0] else 0
        rss = [fmt(sizes[k].get("rss_kib_per_port", 0)) for k in ks]
        thr = [fmt(sizes[k].get("threads_per_port", 0)) for k in ks]
        lines.append(f"| {fam} | {state} | {', '.join(map(str, ks))} | {', '.join(fmt(c) for c in cores)} | "
                     f"{fmt(slope)} | {', '.join(rss)} | {', '.join(thr)} |")
    lines.append("")
    return lines


def percentile(vals, p):
    """The p-th percentile, linear between the ranked samples."""
    v = sorted(vals)
    if len(v) == 1:
        return v[0]
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def distribution(values, names):
    """Percentiles of every latency figure, and a small histogram of the
    status-change events (the figures whose spread comes from the poll)."""
    lines = ["Distribution (p99 only from 100 samples on):", "",
             "| figure | n | p10 | p50 | p90 | p99 | max |", "|---|---|---|---|---|---|---|"]
    for n in names:
        v = values[n]
        p99 = fmt(percentile(v, 99)) if len(v) >= 100 else ""
        lines.append(f"| `{n}` | {len(v)} | {fmt(percentile(v, 10))} | {fmt(percentile(v, 50))} | "
                     f"{fmt(percentile(v, 90))} | {p99} | {fmt(max(v))} |")
    lines.append("")
    for n in names:
        if not re.search(r"\.(busy|offline)_event_ms$", n):
            continue
        v = values[n]
        lo, hi = min(v), max(v)
        bins = 8
        width = (hi - lo) / bins or 1.0
        counts = [0] * bins
        for x in v:
            counts[min(int((x - lo) / width), bins - 1)] += 1
        lines.append(f"Histogram of `{n}` ({len(v)} samples, ms):")
        lines.append("")
        lines.append("| from | to | samples | |")
        lines.append("|---|---|---|---|")
        for i, c in enumerate(counts):
            lines.append(f"| {fmt(lo + i * width)} | {fmt(lo + (i + 1) * width)} | {c} | {'#' * c} |")
        lines.append("")
    return lines


def flight_table(values, order, pattern):
    """The plain sockets' bytes in flight, sampled every 16th write."""
    rows = {}
    for n in order:
        m = re.match(r"^((?:.*\.)?send\.\w+)\.(\w+)\.(inflight_kib|inflight_peak_kib|sndbuf_kib|tcp_rtt_ms)$", n)
        if m and re.search(pattern, n):
            rows.setdefault((m.group(1), m.group(2)), {})[m.group(3)] = statistics.median(values[n])
    if not rows:
        return []
    lines = ["Plain sockets' bytes in flight (medians over the rounds of the per-round means; sampled every 16th "
             "write: bytes sent and not yet acknowledged; send buffer as the system gave it at the end of the job):", "",
             "| way | in flight KiB | peak KiB | send buffer KiB | TCP's RTT under load ms |", "|---|---|---|---|---|"]
    for (prefix, way), f in rows.items():
        cell = lambda k: fmt(f[k]) if k in f else ""
        lines.append(f"| `{prefix}.{way}` | {cell('inflight_kib')} | {cell('inflight_peak_kib')} | "
                     f"{cell('sndbuf_kib')} | {cell('tcp_rtt_ms')} |")
    lines.append("")
    return lines


def inflight_bound(values):
    """What the 4 KiB send buffer allows per round trip on each delaying link,
    next to what each way reached. Linux doubles a requested 4096-byte send
    buffer to 8 KiB and unacknowledged bytes stay in it, so a socket with the
    module's options moves at most 8 KiB per round trip; Rova is bound tighter,
    by one buffer-state round trip per 4096-byte piece. The round trip is the
    one TCP itself measured during the plain socket's job (the link under
    load); the idle ping round trip is shown beside it."""
    links = sorted({m.group(1) for n in values for m in [re.match(r"^link\.([^.]+)\.rtt_ms$", n)] if m})
    if not links:
        return []
    med = lambda n: statistics.median(values[n]) if n in values else None
    lines = ["The send buffer's bound per round trip (medians, MB/s; bound = 8 KiB for ZAZ, 4 KiB for Rova, over "
             "TCP's round trip under load):", "",
             "| link | ping RTT ms | TCP RTT ms | family | bound | module | plain | plaindefault | plaindefault4k | "
             "cups | module/bound | plaindefault/cups |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for link in links:
        ping = med(f"link.{link}.rtt_ms")
        for fam in ("rova", "zaz"):
            p = f"link.{link}.send.{fam}."
            rtt = med(p + "plain.tcp_rtt_ms")
            sndbuf = med(p + "plain.sndbuf_kib")
            if not rtt or sndbuf is None:
                continue
            window = 4.0 if fam == "rova" else sndbuf
            bound = window * 1024 / (rtt / 1000.0) / 1e6
            cell = lambda w: fmt(med(p + w)) if med(p + w) is not None else ""
            module = med(p + "module")
            lines.append(f"| {link} | {fmt(ping)} | {fmt(rtt)} | {fam} | {fmt(bound)} | {cell('module')} | "
                         f"{cell('plain')} | {cell('plaindefault')} | {cell('plaindefault4k')} | {cell('cups')} | "
                         f"{fmt(module / bound) if module else ''} | {cell('plaindefault/cups')} |")
    lines.append("")
    return lines


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "gbench":
        for p in sys.argv[2:]:
            gbench(p)
        return 0
    if len(sys.argv) >= 3 and sys.argv[1] == "report":
        opts = {}
        args = sys.argv[3:]
        for i in range(0, len(args) - 1, 2):
            opts[args[i].lstrip("-")] = args[i + 1]
        report(sys.argv[2], opts)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
