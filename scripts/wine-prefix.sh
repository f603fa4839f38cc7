#!/usr/bin/env bash
# Creates the project's Wine prefix (once) and starts a persistent wineserver
# with its services, all with standard streams on /dev/null: a wineserver or
# Wine service first started inside a test would inherit that test's output
# pipe, and CTest would wait for it for ever.
#   scripts/wine-prefix.sh        create/start
#   scripts/wine-prefix.sh stop   stop this prefix's wineserver
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

if [ "${1:-}" = "stop" ]; then
  wineserver -k </dev/null >/dev/null 2>&1 || true
  exit 0
fi

start_server() {
  wineserver -p </dev/null >/dev/null 2>&1 &
  # Give the server a moment to come up before the first client.
  sleep 0.5
}

mkdir -p "$(dirname "$WINEPREFIX")"
start_server
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-prefix: creating $WINEPREFIX"
fi
# Initialises a new prefix; on an existing one it starts the services.
"$MARVANE_WINE" wineboot --init </dev/null >/dev/null 2>&1
# Null graphics driver: the hidden power window works without a display.
"$MARVANE_WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
# The server holds the registry in memory and writes it out only now and
# then, but scripts/wine-netns-run.sh copies the prefix's files: stopping the
# server writes them, and it starts again with its services.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -f "$WINEPREFIX/user.reg" ]; then
  echo "wine-prefix: $WINEPREFIX has no registry files after wineboot" >&2
  exit 1
fi
start_server
"$MARVANE_WINE" wineboot </dev/null >/dev/null 2>&1
echo "wine-prefix: ready ($WINEPREFIX)"
