#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's prefix; CMake's
# cross-compiling emulator for the mingw build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
exec "$MARVANE_WINE" "$@"
