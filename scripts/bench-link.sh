#!/bin/sh
# A delaying link between two private network namespaces, for benchmarks:
#
#   scripts/bench-link.sh up NAME DELAY PRINTERS DIR
#   scripts/bench-link.sh down NAME DIR
#
# up makes the namespaces NAME-h (this computer, 10.77.0.1) and NAME-p (the
# printers, 10.77.0.2 .. 10.77.0.PRINTERS+1). Each has one tap device, made
# by a vde_switch acting as a hub inside it; wirefilter joins the two
# switches and delays the frames by DELAY, its -d value: whole milliseconds
# in each direction (0 for none), or LRn for n ms towards the printers only.
# wirefilter takes a fraction but adds no delay for it (measured). Run
# programs with `ip netns exec NAME-h ...` and `ip netns exec NAME-p ...`.
# Every daemon
# runs with its streams on files in DIR (standard input a FIFO that it holds
# open itself: a vde_switch ends at the end of its input), and down ends them
# by the process ids recorded there. Traffic never leaves the two namespaces.
set -eu
PATH="$PATH:/usr/sbin:/sbin"

up() {
    name=$1 delay=$2 printers=$3 dir=$4
    mkdir -p "$dir"
    rm -rf "$dir"/switch-* "$dir"/*.in
    : >"$dir/pids"
    ip netns add "$name-h"
    ip netns add "$name-p"
    for side in h p; do
        ns="$name-$side"
        ip netns exec "$ns" ip link set lo up
        mkfifo "$dir/switch-$side.in"
        ip netns exec "$ns" vde_switch --hub -s "$dir/switch-$side" -t "tap-$side" \
            0<>"$dir/switch-$side.in" >"$dir/switch-$side.out" 2>"$dir/switch-$side.err" &
        echo $! >>"$dir/pids"
    done
    for i in $(seq 1 50); do
        [ -S "$dir/switch-h/ctl" ] && [ -S "$dir/switch-p/ctl" ] &&
            ip netns exec "$name-h" ip link show tap-h >/dev/null 2>&1 &&
            ip netns exec "$name-p" ip link show tap-p >/dev/null 2>&1 && break
        sleep 0.1
    done
    mkfifo "$dir/wirefilter.in"
    wirefilter -v "$dir/switch-h:$dir/switch-p" -d "$delay" \
        0<>"$dir/wirefilter.in" >"$dir/wirefilter.out" 2>"$dir/wirefilter.err" &
    echo $! >>"$dir/pids"
    for side in h p; do
        ip netns exec "$name-$side" ip link set "tap-$side" up
    done
    ip netns exec "$name-h" ip addr add 10.77.0.1/24 dev tap-h
    i=2
    batch=""
    while [ "$i" -le $((printers + 1)) ]; do
        batch="${batch}addr add 10.77.0.$i/24 dev tap-p
"
        i=$((i + 1))
    done
    printf '%s' "$batch" | ip netns exec "$name-p" ip -batch -
    # The first frames wait for neighbour discovery: settle it before measuring.
    ip netns exec "$name-h" ping -c 3 -i 0.2 -q 10.77.0.2 >"$dir/ping.out" 2>&1 || {
        echo "bench-link: no answer across the link" >&2
        return 1
    }
}

down() {
    name=$1 dir=$2
    if [ -f "$dir/pids" ]; then
        while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
        rm -f "$dir/pids"
    fi
    ip netns del "$name-h" 2>/dev/null || true
    ip netns del "$name-p" 2>/dev/null || true
    rm -f "$dir"/*.in
}

case "${1:-}" in
up) shift; up "$@" ;;
down) shift; down "$@" ;;
*) echo "usage: bench-link.sh up NAME DELAY PRINTERS DIR | down NAME DIR" >&2; exit 2 ;;
esac
