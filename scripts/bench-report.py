#!/usr/bin/env python3
"""Figures of scripts/bench.sh: turns Google Benchmark output into RESULT
lines, and RESULT lines into docs/performance.md.

  bench-report.py gbench FILE.json        RESULT lines on standard output
  bench-report.py report RESULTS [opts]   the report on standard output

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
    (r"^link\..*\.send\.rova\.module/flowplain$", ">=", 0.90),
    (r"^link\..*\.send\.zaz\.module/plain$", ">=", 0.80),
    (r"^link\..*\.send\.zaz\.module/cups$", ">=", 0.90),
    (r"^scale\..*\.cpu_s_per_port_hour$", "<=", 3.6),
    (r"^scale\..*\.250\.process_core_pct$", "<=", 25.0),
    (r"^scale\..*\.250\.rss_kib_per_port$", "<=", 256.0),
    (r"^codec\..*/(netsnmp)$", "<=", 1.0),
    (r"^control\.roundtrip\..*/plainudp$", "<=", 1.5),
]

SECTIONS = [
    ("Print throughput on the test network", r"^send\."),
    ("Print throughput across the delaying link", r"^link\."),
    ("Scale: ports in one host process", r"^scale\."),
    ("Latency", r"^latency\."),
    ("Codecs and the control round trip", r"^(codec|control)\."),
]

HOW = {
    r"^send\.": "scripts/netns-run.sh --addresses 4 -- sh -c 'printer-sim --family F --address 10.77.0.2 "
    "--capacity 16777216 --control 47101 --quiet & sleep 1; bench_module send --family F --address 10.77.0.2 "
    "--megabytes M --rounds R --control 47101 --cups /usr/lib/cups/backend/socket'",
    r"^link\.": "scripts/bench-link.sh up NAME DELAY 2 DIR; ip netns exec NAME-p printer-sim --family F "
    "--address 10.77.0.2 --capacity 16777216 --control 47103 --quiet & ip netns exec NAME-h bench_module send "
    "--family F --address 10.77.0.2 --megabytes M --rounds R --cups /usr/lib/cups/backend/socket; "
    "scripts/bench-link.sh down NAME DIR",
    r"^scale\.": "scripts/netns-run.sh --addresses 250 -- sh -c 'printer-sim --family F --address 10.77.0.1 "
    "--count 250 --control 47105 --quiet & sleep 2; bench_module scale --family F --address 10.77.0.1 --ports N [--locked] --seconds S'",
    r"^latency\.": "as for send, then `bench_module latency --family F --address 10.77.0.2 --control 47101 "
    "--samples K --status-interval 500`",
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


def machine():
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
    try:
        load = open("/proc/loadavg").read().split()[0]
    except OSError:
        pass
    lines.append(f"- CPU: {model or platform.processor()}, {os.cpu_count()} logical cores; memory {mem}")
    lines.append(f"- Kernel: {platform.release()}; load average at the end of the run: {load}")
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
    out.append(f"- Taken {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on a machine shared with other builds; "
               "figures move from run to run with its load.")
    out.extend(machine())
    out.append(f"- Benchmark processes pinned to cores {opts.get('cpus')}, printer-sim to cores {opts.get('sim-cpus')} "
               "(taskset).")
    out.append(f"- Rounds per comparison: {opts.get('runs')}; job size {opts.get('mb')} MB on the test network, "
               f"{opts.get('link-mb')} MB across the delaying link; scale: {opts.get('scale-runs')} run(s) of "
               f"{opts.get('scale-seconds')} s per size; latency: {opts.get('samples')} samples per family.")
    out.append("- The module runs as shipped, with its logging library beside it (records to a scratch file).")
    out.append("")
    for title, pattern in SECTIONS:
        names = [n for n in order if re.search(pattern, n)]
        if not names:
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
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "performance-notes.md")
    if os.path.exists(notes):
        out.append(open(notes).read().rstrip())
        out.append("")
    print("\n".join(out))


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
