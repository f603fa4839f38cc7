# Sourced by the Wine scripts: the prefix and the variables every Wine
# process of the project runs with.
_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${MARVANE_WINEPREFIX:-$_root/build/wine-prefix}"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer may run.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -x /usr/lib/wine/wine64 ]; then
  MARVANE_WINE=/usr/lib/wine/wine64
  export WINELOADER=/usr/lib/wine/wine64
elif command -v wine64 >/dev/null 2>&1; then
  MARVANE_WINE="$(command -v wine64)"
else
  MARVANE_WINE="$(command -v wine)"
fi
export MARVANE_WINE
unset _root
