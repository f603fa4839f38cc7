#!/usr/bin/env bash
# Formats the tracked C and C++ files (*.cpp, *.h, *.c) with the tree's
# .clang-format, in place.
#   scripts/format.sh [--check] [PATH ...]
# --check changes nothing: it lists the files that would change and exits 1
# when there is one. PATHs (files or folders) limit the run to the tracked
# files under them. CLANG_FORMAT names the program (default clang-format-14,
# else clang-format); other major versions than 14 lay out some constructs
# differently, so they get a warning.
set -euo pipefail
caller="$PWD"
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
paths=()
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "format: unknown option '$arg' (--check, or paths)" >&2; exit 2 ;;
    *) paths+=("$arg") ;;
  esac
done

if [ -n "${CLANG_FORMAT:-}" ]; then
  tool="$CLANG_FORMAT"
elif command -v clang-format-14 >/dev/null 2>&1; then
  tool=clang-format-14
else
  tool=clang-format
fi
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format: $tool not found (Debian package clang-format; scripts/install-deps.sh installs it)" >&2
  exit 2
fi
major="$("$tool" --version | sed -n 's/.*version \([0-9]*\).*/\1/p' | head -n 1)"
if [ "$major" != "14" ]; then
  echo "format: warning: $tool is version ${major:-unknown}; the tree is formatted with 14" >&2
fi

# PATHs are taken from where the script was called; the names it works on
# are the tree's (the script runs at the top).
list() {
  if [ ${#paths[@]} -eq 0 ]; then git ls-files -z; else git -C "$caller" ls-files -z --full-name -- "${paths[@]}"; fi
}
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(list | grep -zE '\.(cpp|h|c)$' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no tracked C or C++ files${paths[*]:+ under ${paths[*]}}" >&2
  exit 0
fi

cores="$(nproc 2>/dev/null || echo 2)"
jobs="${MARVANE_JOBS:-$(( cores > 6 ? 6 : cores ))}"

if [ $check -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 "$tool" -i --style=file
  exit 0
fi

# One line per file whose formatted text differs from what is there.
export tool
changed="$(printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 sh -c '
  for f in "$@"; do
    "$tool" --style=file "$f" | cmp -s - "$f" || echo "$f"
  done' sh | sort)"
if [ -n "$changed" ]; then
  echo "$changed"
  echo "format: $(echo "$changed" | wc -l) of ${#files[@]} files would change (scripts/format.sh formats them)" >&2
  exit 1
fi
echo "format: all ${#files[@]} files formatted" >&2
