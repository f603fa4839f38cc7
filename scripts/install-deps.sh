#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Run as root (or through sudo); otherwise it says what to install.
set -euo pipefail

#
#   install-deps.sh          everything the build and every test need
#   install-deps.sh demo     only what the Linux demo builds and runs with
#   install-deps.sh windows  the demo's and the Windows build's (mingw-w64, Wine)
group="${1:-all}"
# The module, portctl and printer-sim (libsystemd-dev: the power listener's
# header), and ip for the printer's network namespace.
demo_packages=(cmake ninja-build g++ make libsystemd-dev iproute2)
windows_packages=("${demo_packages[@]}" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine googletest)

# libclang-rt-dev holds clang's sanitizer and libFuzzer runtimes, which clang
# only recommends (and recommended packages are not installed here).
packages=(
  cmake ninja-build g++ clang libclang-rt-dev make
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
  snmpd snmp libsnmp-dev iproute2 binutils
  # real peers of the device tests, the simulator's outage, the power listener
  p910nd
  nftables
  libsystemd-dev dbus-daemon
  # the package test: pkg-config, and dpkg-shlibdeps for the .deb's dependencies
  pkgconf dpkg-dev
  # the CUPS backend's and the dissector's tests
  # (cups holds cups-deviced, which lpinfo asks, and the socket backend)
  cups cups-daemon cups-client tshark
  # the soak run's watchdog prints every thread's stack
  gdb
  # scripts/format.sh (the tree is formatted with version 14)
  clang-format
  # the Python package: its tests, an offline install into a venv, its wheel
  python3 python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
)

case "$group" in
  all) ;;
  demo) packages=("${demo_packages[@]}") ;;
  windows) packages=("${windows_packages[@]}") ;;
  *) echo "install-deps: unknown group '$group' (demo, windows, or none for all)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: missing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo=(sudo)
else
  echo "install-deps: not root. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
