#!/usr/bin/env bash
# portctl discover on the test network (inside scripts/netns-run.sh or
# scripts/wine-netns-run.sh, addresses 10.77.0.1 .. 10.77.0.9):
#   .2 .3  Rova printers          .4 .5  ZAZ printers (printer-sim)
#   .6     snmpd alone: an SNMP agent that is no printer
#   .7     a quiet address        .8     snmpd and p910nd: a raw port-9100 printer
#   .9     a Rova printer outside 10.77.0.0/29
# The simulated printers also take requests sent to 10.77.0.255.
#   discover_test.sh PRINTER_SIM PORTCTL   (PORTCTL ending in .exe runs under Wine)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sim=$1
portctl=$2
SKIP=77

if [ "${PRINTER_SIM_NETNS:-}" != 1 ]; then
  echo "discover_test: runs only inside the test network namespace" >&2
  exit $SKIP
fi
if [ ! -x "$sim" ]; then
  echo "discover_test: $sim is missing (build the default preset first)" >&2
  exit $SKIP
fi
for peer in /usr/sbin/snmpd /usr/sbin/p910nd; do
  if [ ! -x "$peer" ]; then
    echo "discover_test: $peer is not installed (scripts/install-deps.sh)" >&2
    exit $SKIP
  fi
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# --control keeps a simulator running with standard input at its end.
"$sim" --family rova --address 10.77.0.2 --count 2 --broadcast 10.77.0.255 --control 47201 --quiet \
  </dev/null >"$scratch/rova.log" 2>&1 &
pids+=($!)
"$sim" --family zaz --address 10.77.0.4 --count 2 --broadcast 10.77.0.255 --control 47202 --quiet \
  --sysdescr "Label printer ZX-4" --sysobjectid 1.3.6.1.4.1.9473.2.4 </dev/null >"$scratch/zaz.log" 2>&1 &
pids+=($!)
# Not quiet: its log shows every request it got.
"$sim" --family rova --address 10.77.0.9 --broadcast 10.77.0.255 --control 47203 --board "NV-K200 far" \
  </dev/null >"$scratch/rova9.log" 2>&1 &
pids+=($!)
for agent in 6 8; do
  printf 'agentAddress udp:10.77.0.%s:161\nrocommunity vantor\nsysDescr agent %s\n' "$agent" "$agent" \
    >"$scratch/snmpd$agent.conf"
  /usr/sbin/snmpd -f -Lf "$scratch/snmpd$agent.log" -C -c "$scratch/snmpd$agent.conf" -p "$scratch/snmpd$agent.pid" \
    </dev/null >/dev/null 2>&1 &
  pids+=($!)
done
: >"$scratch/job.bin"
# p910nd locks a file named after its port in /var/lock/p910nd, which every
# namespace shares: a private folder there keeps it apart from the p910nd of
# a test running beside this one.
mkdir -p /var/lock/p910nd
unshare --mount --propagation private sh -c \
  'mount -t tmpfs marvane-p910nd /var/lock/p910nd && exec /usr/sbin/p910nd -f "$0" -i 10.77.0.8 -d 0' \
  "$scratch/job.bin" </dev/null >/dev/null 2>&1 &
pids+=($!)

# Sets missing to what has not started yet.
ready() {
  missing=""
  for log in rova zaz rova9; do
    grep -q "control socket" "$scratch/$log.log" || missing="$missing printer-sim($log)"
  done
  for agent in 6 8; do
    snmpget -v1 -c vantor -t 0.2 -r 0 10.77.0.$agent 1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 || missing="$missing snmpd(.$agent)"
  done
  ss -Hltn 'sport = :9100' | grep -q 10.77.0.8 || missing="$missing p910nd"
  [ -z "$missing" ]
}
for _ in $(seq 100); do ready && break; sleep 0.1; done
if ! ready; then
  echo "discover_test: did not start:$missing" >&2
  tail -n 5 "$scratch"/*.log >&2
  exit 1
fi

run_portctl() {
  case "$portctl" in
  *.exe) "$here/../../scripts/wine-run.sh" "$portctl" "$@" ;;
  *) "$portctl" "$@" ;;
  esac
}

failures=0
# discover ARGS... -- EXPECTED: the address/family pairs its --json lists.
check() {
  local name=$1
  shift
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  local expected="$*"
  local out status found
  out=$(run_portctl discover --json "${args[@]}" 2>"$scratch/err")
  status=$?
  found=$(printf '%s\n' "$out" | tr -d '\r' | grep -o '"address":"[^"]*","family":"[^"]*"' |
    sed 's/"address":"\([^"]*\)","family":"\([^"]*\)"/\1=\2/' | tr '\n' ' ' | sed 's/ $//')
  if [ $status -ne 0 ] || [ "$found" != "$expected" ]; then
    echo "FAIL $name: exit $status, listed '$found', expected '$expected'" >&2
    printf '%s\n' "$out" >&2
    cat "$scratch/err" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name: $found"
  fi
}

all="10.77.0.2=rova 10.77.0.3=rova 10.77.0.4=zaz 10.77.0.5=zaz 10.77.0.8=zaz 10.77.0.9=rova"
check "sweep of the /24" --network 10.77.0.0/24 --timeout 2000 -- "$all"
check "sweep of the networks of the interfaces" --timeout 2000 -- "$all"
asked_outside() { cat "$scratch/rova9.log" "$scratch/snmpd8.log" | grep -c -E " from |Connection from"; }
before=$(asked_outside)
check "sweep of a /29 asks nothing beyond it" --network 10.77.0.0/29 --timeout 1000 -- \
  "10.77.0.2=rova 10.77.0.3=rova 10.77.0.4=zaz 10.77.0.5=zaz"
if [ "$(asked_outside)" != "$before" ]; then
  echo "FAIL the sweep of 10.77.0.0/29 sent to 10.77.0.8 or 10.77.0.9" >&2
  failures=$((failures + 1))
fi
check "broadcast on the interface" --interface veth-sim0 --timeout 1500 -- \
  "10.77.0.2=rova 10.77.0.3=rova 10.77.0.4=zaz 10.77.0.5=zaz 10.77.0.9=rova"
MARVANE_SNMP_COMMUNITY=not-theirs check "another community: only the control protocol answers" \
  --network 10.77.0.0/28 --timeout 1000 -- "10.77.0.2=rova 10.77.0.3=rova 10.77.0.9=rova"

# What a user reads: one line per printer with its own text.
text=$(run_portctl discover --network 10.77.0.0/28 --timeout 1000 2>/dev/null | tr -d '\r')
for line in "10.77.0.4 +zaz +Label printer ZX-4" "10.77.0.9 +rova +NV-K200 far" "10.77.0.8 +zaz +agent 8"; do
  if ! printf '%s\n' "$text" | grep -Eq "^$line\$"; then
    echo "FAIL text: no line '$line' in:" >&2
    printf '%s\n' "$text" >&2
    failures=$((failures + 1))
  fi
done
json=$(run_portctl discover --json --network 10.77.0.4/31 --timeout 800 2>/dev/null | tr -d '\r')
if ! printf '%s\n' "$json" | grep -q '"objectId":"1.3.6.1.4.1.9473.2.4"'; then
  echo "FAIL the object identifier is not shown: $json" >&2
  failures=$((failures + 1))
fi

# Networks a search must not take.
for bad in 10.78.0.0/24 10.0.0.0/8 10.77.0.0/33; do
  run_portctl discover --network "$bad" >/dev/null 2>"$scratch/err"
  status=$?
  if [ $status -ne 2 ]; then
    echo "FAIL --network $bad: exit $status, expected 2" >&2
    cat "$scratch/err" >&2
    failures=$((failures + 1))
  fi
done

[ $failures -eq 0 ] || exit 1
echo "discover_test: all passed"
