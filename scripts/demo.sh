#!/usr/bin/env bash
# The main job, shown end to end: a simulated Rova printer, a sample job
# printed through portctl with its progress bar and events, and the
# printer's hash of what it received against the job's own.
#
#   scripts/demo.sh            Linux: libMarvane31.so and portctl
#   scripts/demo.sh --windows  Windows: Marvane31.dll and portctl.exe under Wine
#
# The printer gets an address of its own in a private network namespace
# (as root, or through a user namespace where the system allows one);
# without one, root can still use a 127.x address. Builds must exist
# (make demo / make demo-windows build them first).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$(pwd)"

windows=0
[ "${1:-}" = "--windows" ] && windows=1

# The Linux programs: the demo build's (make demo) or the full build's.
bin="${MARVANE_DEMO_BIN:-build/default/bin}"
bin="$(cd "$bin" 2>/dev/null && pwd || echo "$bin")"
export MARVANE_DEMO_BIN="$bin"
for f in "$bin/printer-sim" "$bin/portctl"; do
    if [ ! -x "$f" ]; then
        echo "demo: $f is missing; build first (make build)" >&2
        exit 1
    fi
done

if [ $windows -eq 1 ]; then
    exe="$root/build/mingw/bin/portctl.exe"
    if [ ! -f "$exe" ]; then
        echo "demo: $exe is missing; build the mingw preset first (make demo-windows does)" >&2
        exit 1
    fi
    if [ ! -x scripts/wine-netns-run.sh ]; then
        echo "demo: the Windows demo needs scripts/wine-netns-run.sh (a wineserver inside the printer's namespace)" >&2
        exit 1
    fi
    scripts/wine-prefix.sh >/dev/null || { echo "demo: the Wine prefix cannot be made" >&2; exit 1; }
    scripts/wine-netns-run.sh --addresses 5 --guard "$root/build/mingw/bin/wine_netns_guard.exe" -- \
        "$root/scripts/demo-job.sh" 10.77.0.5 "$root/scripts/wine-run.sh" "$exe"
    exit $?
fi

scripts/netns-run.sh --addresses 5 -- "$root/scripts/demo-job.sh" 10.77.0.5 "$bin/portctl"

rc=$?
if [ $rc -ne 77 ]; then
    exit $rc
fi
# No namespace: the printer's ports (161 among them) need root on 127.x.
if [ "$(id -u)" -eq 0 ]; then
    echo "demo: no network namespace here; using 127.77.0.5 on this computer's loopback"
    exec "$root/scripts/demo-job.sh" 127.77.0.5 "$bin/portctl"
fi
echo "demo: needs root, or user namespaces (unshare -rn) for the printer's own address; run 'sudo make demo'" >&2
exit 1
