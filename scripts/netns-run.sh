#!/bin/sh
# Runs a command inside a private network namespace made for this run:
# loopback up and a veth pair carrying 10.77.0.1 .. 10.77.0.N, so that
# simulated printers get their own non-loopback addresses and no traffic
# leaves the namespace. The namespace ends with the command.
#
#   scripts/netns-run.sh [--addresses N] [--or-direct] [--other-host] [--] command [args...]
#
# N is 1..254 (default 254). Exit status: the command's, or 77 when the
# namespace cannot be made (not root and no user namespaces, no unshare or
# ip), which CTest reads as "skipped" (SKIP_RETURN_CODE 77). With
# --or-direct the command then runs outside any namespace instead (for
# tests that also work on 127.0.0.0/8 and only want to be kept apart from
# other programs bound to the same ports).
#
# --other-host also makes a second namespace, another computer with the
# address 10.77.1.2 on a veth pair of its own (10.77.1.1 on this side), that
# reaches the printers' 10.77.0.x addresses. The command gets
# PRINTER_SIM_OTHER_NETNS (the namespace's path, for `nsenter --net=PATH` or
# setns) and PRINTER_SIM_OTHER_ADDRESS (10.77.1.2). The second namespace ends
# with the command too.
set -u

SKIP=77
count=254
direct=0
other=0

# Inside the first namespace: the second one, held by a process that ends
# when this script does (even when it is killed).
make_other_host() {
    me=$$
    unshare --net -- sh -c "while kill -0 $me 2>/dev/null; do sleep 1; done" &
    holder=$!
    own=$(readlink /proc/$$/ns/net)
    tries=0
    while [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" = "$own" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$holder" 2>/dev/null; then
            echo "netns-run: cannot make the other host's namespace" >&2
            return 1
        fi
        sleep 0.05
    done
    ns=/proc/$holder/ns/net
    ip link add veth-oth0 type veth peer name veth-oth1 &&
        ip link set veth-oth1 netns "$holder" &&
        ip addr add 10.77.1.1/24 dev veth-oth0 &&
        ip link set veth-oth0 up &&
        nsenter --net="$ns" ip link set lo up &&
        nsenter --net="$ns" ip addr add 10.77.1.2/24 dev veth-oth1 &&
        nsenter --net="$ns" ip link set veth-oth1 up &&
        nsenter --net="$ns" ip route add 10.77.0.0/24 via 10.77.1.1 || {
        echo "netns-run: cannot connect the other host's namespace" >&2
        return 1
    }
    export PRINTER_SIM_OTHER_NETNS="$ns"
    export PRINTER_SIM_OTHER_ADDRESS=10.77.1.2
}

if [ "${1:-}" = "--inside" ]; then
    shift
    count=$1
    other=$2
    shift 2
    ip link set lo up || exit $SKIP
    ip link add veth-sim0 type veth peer name veth-sim1 || { echo "netns-run: cannot create a veth pair" >&2; exit $SKIP; }
    ip link set veth-sim0 up && ip link set veth-sim1 up || exit $SKIP
    i=1
    batch=""
    while [ "$i" -le "$count" ]; do
        batch="${batch}addr add 10.77.0.$i/24 dev veth-sim0
"
        i=$((i + 1))
    done
    printf '%s' "$batch" | ip -batch - || { echo "netns-run: cannot add the 10.77.0.x addresses" >&2; exit $SKIP; }
    export PRINTER_SIM_NETNS=1
    export PRINTER_SIM_NETNS_ADDRESSES="$count"
    if [ "$other" -eq 1 ]; then
        if ! command -v nsenter >/dev/null 2>&1; then
            echo "netns-run: skipped: 'nsenter' is not installed, so no other host can be made" >&2
            exit $SKIP
        fi
        make_other_host || { kill "${holder:-0}" 2>/dev/null; exit $SKIP; }
        "$@"
        status=$?
        kill "$holder" 2>/dev/null
        exit $status
    fi
    exec "$@"
fi

while [ $# -gt 0 ]; do
    case "$1" in
    --addresses)
        count=${2:-}
        shift 2
        ;;
    --or-direct)
        direct=1
        shift
        ;;
    --other-host)
        other=1
        shift
        ;;
    --)
        shift
        break
        ;;
    *) break ;;
    esac
done
case "$count" in
'' | *[!0-9]*) echo "netns-run: --addresses takes a number 1..254" >&2; exit 2 ;;
esac
if [ "$count" -lt 1 ] || [ "$count" -gt 254 ]; then
    echo "netns-run: --addresses takes a number 1..254" >&2
    exit 2
fi
if [ $# -eq 0 ]; then
    echo "usage: netns-run.sh [--addresses N] [--or-direct] [--other-host] [--] command [args...]" >&2
    exit 2
fi

# No namespace: skip, or run the command here with --or-direct.
cannot() {
    why=$1
    shift
    if [ "$direct" -eq 1 ]; then
        echo "netns-run: $why; running the command without a namespace" >&2
        unset PRINTER_SIM_NETNS PRINTER_SIM_OTHER_NETNS PRINTER_SIM_OTHER_ADDRESS
        exec "$@"
    fi
    echo "netns-run: skipped: $why" >&2
    exit $SKIP
}

for tool in unshare ip; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ] && [ ! -x "/sbin/$tool" ]; then
        missing="'$tool' is not installed, so no network namespace can be made"
    fi
done
PATH="$PATH:/usr/sbin:/sbin"

if [ -n "${missing:-}" ]; then
    cannot "$missing" "$@"
fi
if ! unshare --net true 2>/dev/null && ! unshare --user --map-root-user --net true 2>/dev/null; then
    cannot "cannot create a network namespace here (needs root, or unprivileged user namespaces)" "$@"
fi

self=$(readlink -f "$0")
# Root makes the namespace directly; anyone else tries a user namespace of
# their own, in which they are root.
if [ "$(id -u)" -eq 0 ]; then
    set -- unshare --net -- "$self" --inside "$count" "$other" "$@"
else
    set -- unshare --user --map-root-user --net -- "$self" --inside "$count" "$other" "$@"
fi
exec "$@"
