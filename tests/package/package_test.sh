#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as an outside host
# would: a CMake project with find_package and a plain compile with
# pkg-config, each loading the module by path and linking it, then run (under
# Wine for Windows). Then makes the package (CPack) and checks what it holds;
# Linux unpacks the .deb into a scratch root (the machine's own package
# database is never touched) and runs portctl from it.
#
#   package_test.sh --build DIR --source DIR --work DIR --system Linux|Windows
#                   --cmake CMAKE --cpack CPACK --cc C_COMPILER
#                   [--toolchain FILE] [--sanitizer address|thread]
#                   [--wheel PATH-UNDER-PREFIX --python PYTHON]
set -euo pipefail

sanitizer=""
toolchain=""
wheel=""
python=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2" ;;
        --source) source="$2" ;;
        --work) work="$2" ;;
        --system) system="$2" ;;
        --cmake) cmake="$2" ;;
        --cpack) cpack="$2" ;;
        --cc) cc="$2" ;;
        --toolchain) toolchain="$2" ;;
        --sanitizer) sanitizer="$2" ;;
        --wheel) wheel="$2" ;;
        --python) python="$2" ;;
        *) echo "package: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done

fail() { echo "package: FAILED: $*" >&2; exit 1; }
step() { echo "=== $*"; }

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

windows=0
exe=""
[ "$system" = "Windows" ] && { windows=1; exe=".exe"; }

# A Windows program runs under Wine; a linked host finds the DLL through
# WINEPATH, as it would through PATH on Windows.
run() {
    if [ $windows -eq 1 ]; then
        WINEPATH="Z:${prefix//\//\\}\\bin" "$source/scripts/wine-run.sh" "$@"
    else
        "$@"
    fi
}

# Runs one outside host with a log file of its own: the file appears only when
# the module found the logging library installed beside it. (Wine makes an
# owner-only log file unreadable to the Linux side, so only its presence is
# checked there.)
host_run() {
    local name="$1" program="$2"
    TESSVANE_LOG="$work/$name.log" run "$program" || fail "the $name host"
    [ -e "$work/$name.log" ] || fail "the $name host's module wrote no log: the logging library beside it was not loaded"
    if [ $windows -eq 0 ]; then
        grep -q ',Initialize,' "$work/$name.log" || fail "the $name host's log has no Initialize record"
    fi
}

# Everything under a folder, one relative path a line, the configuration's
# name in the exported targets' file name made neutral.
listing() {
    (cd "$1" && find . -type f -o -type l) | sed -e 's|^\./||' -e 's/Targets-[a-z]*\.cmake$/Targets-CONFIG.cmake/' | sort
}

if [ $windows -eq 1 ]; then
    expected="bin/Marvane31.dll
bin/Tessvane.dll
bin/portctl.exe
include/marvane/marvane.h
lib/cmake/Marvane31/Marvane31Config.cmake
lib/cmake/Marvane31/Marvane31ConfigVersion.cmake
lib/cmake/Marvane31/Marvane31Targets-CONFIG.cmake
lib/cmake/Marvane31/Marvane31Targets.cmake
lib/libMarvane31.dll.a
lib/pkgconfig/marvane31.pc
wireshark/veldo.lua"
else
    # Wireshark's global Lua plugins lie in the multiarch library folder.
    multiarch="$("$cc" -print-multiarch 2>/dev/null)"
    plugins="lib/${multiarch:+$multiarch/}wireshark/plugins/veldo.lua"
    expected="$(sort <<EOF
bin/portctl
bin/printer-sim
include/marvane/marvane.h
lib/cmake/Marvane31/Marvane31Config.cmake
lib/cmake/Marvane31/Marvane31ConfigVersion.cmake
lib/cmake/Marvane31/Marvane31Targets-CONFIG.cmake
lib/cmake/Marvane31/Marvane31Targets.cmake
lib/cups/backend/marvane
lib/libMarvane31.so
lib/libTessvane.so
lib/pkgconfig/marvane31.pc
lib/python3/dist-packages/marvane/__init__.py
lib/python3/dist-packages/marvane/_native.py
lib/python3/dist-packages/marvane/errors.py
lib/python3/dist-packages/marvane/events.py
lib/python3/dist-packages/marvane/port.py
lib/python3/dist-packages/marvane/py.typed
$plugins
EOF
)"
fi
if [ -n "$wheel" ]; then
    expected="$(printf '%s\n%s\n' "$expected" "$wheel" | sort)"
fi

# The Python package imported by PYTHON with the given search path and
# environment (a sanitizer build's module cannot be loaded into it).
python_probe() {
    local what="$1"
    shift
    [ -n "$python" ] && [ -z "$sanitizer" ] && [ $windows -eq 0 ] || return 0
    local out
    out="$(env -u MARVANE_MODULE "$@" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
        'import marvane; print(marvane.module_version())' 2>&1)" || fail "$what: $out"
    [ "$out" = "$version" ] || fail "$what printed '$out', not the module's version $version"
    echo "$what: module $out"
}

# The CUPS backend of an installed tree: mode 0755 (cupsd runs it as lp)
# and it loads the module installed beside it, wherever the tree lies.
backend_check() {
    local root="$1" what="$2"
    [ "$(stat -c %a "$root/lib/cups/backend/marvane")" = 755 ] || fail "the backend of $what is not mode 0755"
    printf 'x' > "$work/job.prn"
    local out
    out="$(timeout 3 env -i DEVICE_URI='marvane://127.0.0.9?family=rova' "$root/lib/cups/backend/marvane" 1 u t 1 '' "$work/job.prn" 2>&1)" || true
    grep -q 'Connecting to the printer at 127.0.0.9' <<< "$out" || { echo "$out"; fail "the backend of $what did not load its module"; }
}

# The host is built as the tree was: a sanitizer build's module needs a host
# that carries the same runtime.
cflags="-O1 -Wall -Wextra -Werror"
ldflags=""
case "$sanitizer" in
    address) cflags="$cflags -fsanitize=address,undefined -fno-omit-frame-pointer"; ldflags="-fsanitize=address,undefined" ;;
    thread) cflags="$cflags -fsanitize=thread"; ldflags="-fsanitize=thread" ;;
esac

step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
diff -u <(echo "$expected") <(listing "$prefix") || fail "the installed files differ from the expected list"

if [ $windows -eq 0 ]; then
    step "installed CUPS backend"
    backend_check "$prefix" "the prefix"
fi

step "CMake host with find_package(Marvane31)"
args=(-S "$source/tests/package/host" -B "$work/cmake-host" -G Ninja -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_PREFIX_PATH=$prefix" "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
if [ -n "$toolchain" ]; then args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain"); else args+=("-DCMAKE_C_COMPILER=$cc"); fi
"$cmake" "${args[@]}" > "$work/cmake-host.log" 2>&1 || { cat "$work/cmake-host.log"; fail "configuring the CMake host"; }
"$cmake" --build "$work/cmake-host" > "$work/cmake-host-build.log" 2>&1 || { cat "$work/cmake-host-build.log"; fail "building the CMake host"; }
host_run cmake-loader "$work/cmake-host/host_loader$exe"
host_run cmake-linked "$work/cmake-host/host_linked$exe"

step "pkg-config host"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
unset PKG_CONFIG_PATH
version="$(pkg-config --modversion marvane31)" || fail "pkg-config does not find marvane31"
module="$(pkg-config --variable=module marvane31)"
[ -f "$module" ] || fail "the module named by marvane31.pc ($module) is missing"
read -r -a pc_cflags <<< "$(pkg-config --cflags marvane31)"
read -r -a pc_libs <<< "$(pkg-config --libs marvane31)"
read -r -a flags <<< "$cflags $ldflags"
src="$source/tests/package/host/host.c"
dl=()
rpath=()
if [ $windows -eq 0 ]; then
    dl=(-ldl)
    rpath=("-Wl,-rpath,$(pkg-config --variable=libdir marvane31)")
fi
"$cc" "${flags[@]}" "${pc_cflags[@]}" "-DMODULE_PATH=\"$module\"" "-DEXPECTED_VERSION=\"$version\"" \
    "$src" -o "$work/pc_loader$exe" "${dl[@]}" || fail "compiling the pkg-config host that loads the module"
"$cc" "${flags[@]}" "${pc_cflags[@]}" -DHOST_LINKED "-DEXPECTED_VERSION=\"$version\"" \
    "$src" -o "$work/pc_linked$exe" "${pc_libs[@]}" "${rpath[@]}" || fail "compiling the pkg-config host that links the module"
host_run pkg-config-loader "$work/pc_loader$exe"
host_run pkg-config-linked "$work/pc_linked$exe"

step "installed portctl finds the installed module"
out="$(TESSVANE_LOG="$work/portctl.log" run "$prefix/bin/portctl$exe" version | tr -d '\r')" || fail "portctl version from the prefix"
echo "$out"
grep -qx "module $version" <<< "$out" || fail "portctl version printed no 'module $version'"

if [ -n "$wheel" ] && [ -n "$python" ] && [ -z "$sanitizer" ] && [ $windows -eq 0 ]; then
    step "the installed wheel in a virtual environment"
    "$python" -m venv --system-site-packages --without-pip "$work/venv" || fail "making a virtual environment"
    "$work/venv/bin/python" -m pip install --quiet --no-index --no-deps "$prefix/$wheel" > "$work/wheel.log" 2>&1 ||
        { cat "$work/wheel.log"; fail "pip install of the installed wheel"; }
    python="$work/venv/bin/python" python_probe "the wheel with MARVANE_MODULE" \
        MARVANE_MODULE="$prefix/lib/libMarvane31.so" TESSVANE_LOG="$work/wheel-python.log"
fi

step "package"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/cpack" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
if [ $windows -eq 1 ]; then
    zips=("$work"/cpack/*.zip)
    [ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "cpack made no single .zip"
    echo "${zips[0]##*/}"
    # One top folder in the archive, the prefix's tree under it.
    mkdir -p "$work/unzipped"
    (cd "$work/unzipped" && "$cmake" -E tar xf "${zips[0]}") || fail "unpacking the .zip"
    tops=("$work"/unzipped/*)
    [ ${#tops[@]} -eq 1 ] || fail "the .zip has more than one top folder"
    diff -u <(echo "$expected") <(listing "${tops[0]}") || fail "the .zip's files differ from the expected list"
else
    debs=("$work"/cpack/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
    deb="${debs[0]}"
    echo "${deb##*/}"
    [ "$(dpkg-deb -f "$deb" Package)" = marvane31 ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "package architecture"
    depends="$(dpkg-deb -f "$deb" Depends)"
    echo "Depends: $depends"
    grep -q 'libc6' <<< "$depends" || fail "the package does not depend on libc6"
    dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
    diff -u <(echo "$expected" | sed 's|^|usr/|') <(listing "$work/root") || fail "the .deb's files differ from the expected list"
    out="$(TESSVANE_LOG="$work/portctl-deb.log" "$work/root/usr/bin/portctl" version)" || fail "portctl version from the unpacked .deb"
    grep -qx "module $version" <<< "$out" || fail "portctl from the .deb printed no 'module $version'"
    "$work/root/usr/bin/portctl" discover --help | grep -q "port-9100 printer" || fail "portctl from the .deb has no discover"
    backend_check "$work/root/usr" "the unpacked .deb"
    module="$(PKG_CONFIG_LIBDIR="$work/root/usr/lib/pkgconfig" pkg-config --variable=module marvane31)"
    [ -f "$module" ] || fail "the unpacked .deb's marvane31.pc names a missing module ($module)"
    # Debian's python3 imports the package from dist-packages and finds the
    # module on the library path, as it does once the .deb is installed.
    python_probe "python3 with the unpacked .deb" PYTHONPATH="$work/root/usr/lib/python3/dist-packages" \
        LD_LIBRARY_PATH="$work/root/usr/lib" TESSVANE_LOG="$work/deb-python.log"
fi
echo "package: passed"
