#!/usr/bin/env bash
# Builds zorv-updater.exe for 64-bit Windows in one command: the static libraries first
# (scripts/windows-deps.sh, cached outside the checkout), then the program with the mingw-w64
# toolchain file. The .exe is statically linked; the script checks that it imports system
# DLLs only.
#
#   scripts/build-windows.sh [--test-tools]
#
# Environment:
#   ZORV_WIN_BUILD_DIR    build folder (default: build-win in the checkout)
#   ZORV_BASE_URL, ZORV_PUBLIC_KEY, ZORV_UPDATER_VERSION   build settings, passed to CMake
#                         when set; unset ones take the project's defaults
#   ZORV_JOBS             parallel compile jobs (default 2)
# Prints the path of the .exe as its last line.
set -euo pipefail

readonly SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly REPO_DIR="$(dirname "$SCRIPT_DIR")"
readonly BUILD_DIR="${ZORV_WIN_BUILD_DIR:-$REPO_DIR/build-win}"
readonly JOBS="${ZORV_JOBS:-2}"
readonly HOST=x86_64-w64-mingw32

# DLLs that every Windows has; anything else would have to ship beside the .exe.
is_system_dll() {
  case "${1,,}" in
    advapi32.dll | bcrypt.dll | crypt32.dll | dbghelp.dll | iphlpapi.dll | kernel32.dll | \
      msvcrt.dll | secur32.dll | shell32.dll | user32.dll | winmm.dll | ws2_32.dll | \
      normaliz.dll | wldap32.dll | api-ms-win-*) return 0 ;;
    *) return 1 ;;
  esac
}

log() { echo "build-windows: $*" >&2; }

prefix=$("$SCRIPT_DIR/windows-deps.sh" "$@" | tail -1)
[[ -f $prefix/.complete ]] || { log "dependency build failed"; exit 1; }

# A new dependency prefix (new sources or toolchain) invalidates every cached find result.
cache="$BUILD_DIR/CMakeCache.txt"
if [[ -f $cache ]] && ! grep -qxF "ZORV_WIN_DEPS_PREFIX:PATH=$prefix" "$cache"; then
  log "dependency prefix changed; configuring afresh"
  rm -rf "$cache" "$BUILD_DIR/CMakeFiles"
fi

# Settings not given return to the project's defaults (-U), so a build never keeps the
# settings of an earlier one (such as the Wine suite's test key) by accident.
settings=()
for name in ZORV_BASE_URL ZORV_PUBLIC_KEY ZORV_UPDATER_VERSION; do
  if [[ -n ${!name+set} ]]; then settings+=("-D$name=${!name}"); else settings+=("-U$name"); fi
done

cmake -S "$REPO_DIR" -B "$BUILD_DIR" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$REPO_DIR/cmake/mingw-w64-x86_64.cmake" \
  -DZORV_WIN_DEPS_PREFIX:PATH="$prefix" \
  -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_PUBLISHER=OFF \
  "${settings[@]}" >&2
cmake --build "$BUILD_DIR" -j"$JOBS" --target zorv-updater >&2

exe=$(find "$BUILD_DIR" -name zorv-updater.exe -not -path '*/CMakeFiles/*' -print -quit)
[[ -n $exe ]] || { log "zorv-updater.exe was not built"; exit 1; }

bad=0
while read -r dll; do
  if ! is_system_dll "$dll"; then
    log "$exe imports $dll, which is not a system DLL"
    bad=1
  fi
done < <("$HOST-objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[[ $bad -eq 0 ]] || exit 1
log "imports only system DLLs: $("$HOST-objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
echo "$exe"
