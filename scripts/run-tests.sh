#!/usr/bin/env bash
# Configures, builds and tests every preset that CI runs, in order:
# default, asan, tsan, mingw (under Wine). Stops at the first failure.
#   scripts/run-tests.sh [preset ...]
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan mingw)
cores="$(nproc 2>/dev/null || echo 2)"
jobs="${MARVANE_JOBS:-$(( cores > 8 ? 8 : cores ))}"

summary=()
status=0
passed=0
failed=0
logdir="$(mktemp -d)"
wine_started=0
cleanup() {
  if [ $wine_started -eq 1 ]; then scripts/wine-prefix.sh stop; fi
  rm -rf "$logdir"
}
trap cleanup EXIT

for preset in "${presets[@]}"; do
  start=$(date +%s)
  echo "=== $preset: configure"
  if ! cmake --preset "$preset"; then
    summary+=("$preset: configure FAILED"); status=1; break
  fi
  echo "=== $preset: build"
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    summary+=("$preset: build FAILED"); status=1; break
  fi
  if [ "$preset" = "mingw" ] && [ $wine_started -eq 0 ]; then
    if ! scripts/wine-prefix.sh; then
      summary+=("$preset: Wine prefix FAILED"); status=1; break
    fi
    wine_started=1
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$logdir/$preset.log"
  rc=${PIPESTATUS[0]}
  # "N% tests passed, F tests failed out of T"
  counts="$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$logdir/$preset.log" | tail -1)"
  if [ -n "$counts" ]; then
    f="${counts%% *}"; t="${counts##* }"
    failed=$(( failed + f )); passed=$(( passed + t - f ))
  fi
  if [ "$rc" -ne 0 ]; then
    summary+=("$preset: tests FAILED ($(( $(date +%s) - start )) s)"); status=1; break
  fi
  summary+=("$preset: passed ($(( $(date +%s) - start )) s)")
done

# A full run ends with bounded fuzzing of the network parsers.
if [ $status -eq 0 ] && [ $# -eq 0 ]; then if scripts/run-fuzz.sh; then summary+=("fuzz: passed"); else summary+=("fuzz: FAILED"); status=1; fi; fi

echo
echo "=== summary"
for line in "${summary[@]}"; do echo "  $line"; done
if [ $status -eq 0 ]; then echo "all presets passed"; else echo "FAILED"; fi
echo "tests: $passed passed, $failed failed"
exit $status
