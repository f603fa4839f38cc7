#!/usr/bin/env bash
# Runs a Windows program under Wine inside a network namespace of
# scripts/netns-run.sh, with a wineserver of its own started inside that
# namespace.
#
# Wine's sockets are made by the wineserver process, so they live in the
# wineserver's network namespace, not the program's. The project's shared
# prefix has its server running outside any namespace (scripts/wine-prefix.sh),
# so this script gives each run a private prefix (a hard-linked copy of the
# shared one: no wineboot, well under a second) whose server starts inside
# the namespace and ends with the run. Before the command runs, a guard
# proves it: a Winsock datagram to 127.0.0.1 sent by a Windows program must
# reach a listener inside the namespace. When it does not, nothing else runs
# and the exit status is 70.
#
#   scripts/wine-netns-run.sh [--addresses N] [--guard GUARD.exe] [--] command [args...]
#
# A command ending in .exe runs under Wine; any other command runs as it is
# (a Linux program that starts printers first, for example) and reaches the
# private server through scripts/wine-run.sh, which reads MARVANE_WINEPREFIX.
# The guard defaults to wine_netns_guard.exe beside the command.
# Exit status: the command's; 77 when no namespace can be made (CTest's skip
# code); 70 when the guard fails; 1 for other set-up failures.
#
# --outside-server starts the private server outside the namespace instead:
# the hazard itself, so that a test can show that the guard stops it.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"
GUARD_FAILED=70

say() { echo "wine-netns-run: $*" >&2; }

# Listens on 127.0.0.1 (a free port, written to $1) for a datagram holding
# exactly the token $2; exit 0 when it arrives, 1 after $3 seconds. Run in
# the background: perl replaces the subshell, so that the caller can end it.
listen_for_token() {
  exec perl -MIO::Socket::INET -e '
    my ($portfile, $token, $seconds) = @ARGV;
    my $s = IO::Socket::INET->new(Proto => "udp", LocalAddr => "127.0.0.1", LocalPort => 0)
      or die "wine-netns-run: listener: $!\n";
    open(my $f, ">", "$portfile.tmp") or die "wine-netns-run: $portfile: $!\n";
    print $f $s->sockport, "\n";
    close $f;
    rename("$portfile.tmp", $portfile) or die "wine-netns-run: $portfile: $!\n";
    my $deadline = time + $seconds;
    my $rin = "";
    vec($rin, fileno($s), 1) = 1;
    while ((my $left = $deadline - time) > 0) {
      next unless select(my $rout = $rin, undef, undef, $left) > 0;
      my $buffer = "";
      defined($s->recv($buffer, 512)) or next;
      exit 0 if $buffer eq $token;
    }
    exit 1;' "$@"
}

# Runs the guard under the current WINEPREFIX; 0 when its datagram reached
# the listener inside this namespace.
run_guard() {
  local guard=$1 scratch=$2
  local token portfile listener port i rc
  token="guard-$$-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  portfile="$scratch/guard.port"
  listen_for_token "$portfile" "$token" 120 &
  listener=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$portfile" ] && break
    sleep 0.05
  done
  if [ ! -s "$portfile" ]; then
    kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null
    say "the guard's listener did not start"
    return 1
  fi
  port="$(cat "$portfile")"
  # The first Wine program of a new server starts the prefix's services,
  # which keep the program's standard streams open: a file, never the test's
  # pipe (CTest would wait for them).
  "$MARVANE_WINE" "$guard" "$port" "$token" </dev/null >"$scratch/guard.log" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null
    cat "$scratch/guard.log" >&2
    say "the guard program failed to run (status $rc)"
    return 1
  fi
  # The datagrams were sent; give them a moment to arrive.
  for ((i = 0; i < 100; i++)); do
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.05
  done
  kill "$listener" 2>/dev/null
  wait "$listener"
  rc=$?
  if [ $rc -ne 0 ]; then
    cat "$scratch/guard.log" >&2
    return 1
  fi
  return 0
}

if [ "${1:-}" = "--inside" ]; then
  # In the namespace: $2 guard, $3 1 when the server is to start here.
  guard=$2 start_here=$3
  shift 3
  source "$here/wine-env.sh"
  scratch="$WINEPREFIX.run"
  if [ "$start_here" -eq 1 ]; then
    wineserver -p </dev/null >/dev/null 2>&1
  fi
  if ! run_guard "$guard" "$scratch"; then
    say "guard failed: a Winsock datagram to 127.0.0.1 did not reach the listener inside the test namespace;"
    say "the wineserver of $WINEPREFIX is not in this namespace, so the test's traffic could leave it. Nothing was run."
    exit $GUARD_FAILED
  fi
  case "$1" in
  *.exe | *.EXE) exec "$MARVANE_WINE" "$@" ;;
  *) exec "$@" ;;
  esac
fi

addresses=254
guard=""
outside=0
while [ $# -gt 0 ]; do
  case "$1" in
  --addresses) addresses=${2:-}; shift 2 ;;
  --guard) guard=${2:-}; shift 2 ;;
  --outside-server) outside=1; shift ;;
  --) shift; break ;;
  *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: wine-netns-run.sh [--addresses N] [--guard GUARD.exe] [--] command [args...]" >&2
  exit 2
fi
if [ -z "$guard" ]; then
  guard="$(dirname "$1")/wine_netns_guard.exe"
fi
if [ ! -f "$guard" ]; then
  say "no guard program at $guard (build the mingw preset's wine_netns_guard)"
  exit 1
fi
guard="$(cd "$(dirname "$guard")" && pwd)/$(basename "$guard")"
command -v perl >/dev/null 2>&1 || { say "perl is needed for the guard's listener"; exit 1; }

source "$here/wine-env.sh"
template="$WINEPREFIX"
if [ ! -f "$template/system.reg" ]; then
  say "no Wine prefix at $template (run scripts/wine-prefix.sh first)"
  exit 1
fi

# Private prefixes live beside the shared one, named after the process that
# owns them; those of runs that were killed are removed here.
runs="$(dirname "$template")/wine-netns"
mkdir -p "$runs" || exit 1
stop_prefix() {
  local prefix=$1 link
  WINEPREFIX="$prefix" wineserver -k </dev/null >/dev/null 2>&1
  # Debian's Wine keeps the server's socket folder in a temporary folder
  # named in the prefix.
  if [ -f "$prefix/wineserver" ]; then
    link="$(cat "$prefix/wineserver")"
    case "$link" in wine-*) rm -rf "${TMPDIR:-/tmp}/$link" ;; esac
  fi
  rm -rf "$prefix" "$prefix.run"
}
for old in "$runs"/run.*; do
  [ -d "$old" ] || continue
  case "$old" in *.run) continue ;; esac
  pid="${old##*.}"
  kill -0 "$pid" 2>/dev/null || stop_prefix "$old"
done

prefix="$runs/run.$$"
rm -rf "$prefix" "$prefix.run"
mkdir -p "$prefix" "$prefix.run" || exit 1
trap 'stop_prefix "$prefix"' EXIT
trap 'exit 143' TERM INT HUP
# Registry files are copied (the server rewrites them); the rest is linked.
if ! cp -a "$template/system.reg" "$template/user.reg" "$template/userdef.reg" \
    "$template/.update-timestamp" "$template/dosdevices" "$prefix/"; then
  say "cannot copy the prefix $template"
  exit 1
fi
if ! cp -al "$template/drive_c" "$prefix/" 2>/dev/null; then
  rm -rf "$prefix/drive_c"
  cp -a "$template/drive_c" "$prefix/" || { say "cannot copy the prefix $template"; exit 1; }
fi
export MARVANE_WINEPREFIX="$prefix"

start_here=1
if [ $outside -eq 1 ]; then
  WINEPREFIX="$prefix" wineserver -p </dev/null >/dev/null 2>&1
  start_here=0
fi
"$here/netns-run.sh" --addresses "$addresses" -- "$self" --inside "$guard" "$start_here" "$@"
