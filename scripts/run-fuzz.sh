#!/bin/sh
# Builds the fuzz targets with clang, ASan and UBSan in build/fuzz and runs
# each target over its seed corpus for a bounded time.
#   MARVANE_FUZZ_SECONDS  run time in seconds (default 60)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds="${MARVANE_FUZZ_SECONDS:-60}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVANE_SANITIZER=address \
  -DMARVANE_BUILD_FUZZ=ON -DMARVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target snmp_fuzz -j8

# New inputs go to a scratch corpus in the build folder; the committed seeds
# are only read.
work="$build/corpus/snmp"
mkdir -p "$work"
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
  "$build/bin/snmp_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$build/" "$work" "$root/tests/fuzz/corpus/snmp"

# The simulator's own request parsers (test equipment, not the module):
# each for a third of that time, at least a second.
sim_seconds=$((seconds / 3))
[ "$sim_seconds" -ge 1 ] || sim_seconds=1
cmake --build "$build" --target sim_veldo_fuzz sim_snmp_fuzz sim_command_fuzz -j8
for target in sim_veldo sim_snmp sim_command; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
    "$build/bin/${target}_fuzz" -max_total_time="$sim_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$build/$target-" "$work" "$root/tests/fuzz/corpus/$target"
done
