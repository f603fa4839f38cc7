#!/bin/sh
# Builds the fuzz targets with clang, ASan and UBSan in build/fuzz and runs
# each for a bounded time over its seed corpus: every folder
# tests/fuzz/corpus/NAME belongs to the target NAME_fuzz.
#   scripts/run-fuzz.sh [NAME ...]   (default: every corpus folder)
#   MARVANE_FUZZ_SECONDS  run time of each target in seconds (default 20)
#   MARVANE_FUZZ_RUNS     executions of each target instead (for example
#                         10000000 for a long local run); no time limit then
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds="${MARVANE_FUZZ_SECONDS:-20}"
runs="${MARVANE_FUZZ_RUNS:-}"
if [ -n "$runs" ]; then limit="-runs=$runs"; else limit="-max_total_time=$seconds"; fi

if [ $# -eq 0 ]; then
  for dir in "$root"/tests/fuzz/corpus/*/; do
    set -- "$@" "$(basename "$dir")"
  done
fi
targets=""
for name in "$@"; do targets="$targets ${name}_fuzz"; done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVANE_SANITIZER=address \
  -DMARVANE_BUILD_FUZZ=ON -DMARVANE_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j"${MARVANE_JOBS:-8}"

status=0
for name in "$@"; do
  # New inputs go to a scratch corpus in the build folder; the committed
  # seeds are only read. The target's progress lines go to a log.
  work="$build/corpus/$name"
  log="$build/$name-fuzz.log"
  mkdir -p "$work"
  rm -f "$build/$name-"crash-* "$build/$name-"leak-* "$build/$name-"timeout-* "$build/$name-"oom-*
  if ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
     UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
     "$build/bin/${name}_fuzz" "$limit" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
       -artifact_prefix="$build/$name-" "$work" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1; then
    # libFuzzer's last line: "Done N runs in S second(s)".
    done_line=$(grep -Eo 'Done [0-9]+ runs in [0-9]+ seconds?' "$log" | tail -1)
    echo "fuzz: $name passed ($(echo "${done_line#Done }" | sed "s/ seconds*$/ s/"))"
  else
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED (log: $log)" >&2
    status=1
  fi
done
exit $status
