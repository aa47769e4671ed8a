#!/usr/bin/env bash
# Builds the static Windows (x86_64-w64-mingw32) libraries that zorv-updater.exe links:
# nghttp2, libcurl (Schannel TLS, HTTP/2, zlib, HTTP only), libsodium and the nlohmann/json
# headers, all from Debian's source packages, so Debian's security patches are in them.
#
# They go into a cache folder outside the checkout, one prefix per key made of the source
# versions, the toolchain versions and the hashes of this script and of the toolchain file. A
# second run with the same key takes seconds; a new machine rebuilds in about 7 minutes (-j2).
#
#   scripts/windows-deps.sh                  install what is missing, build, print the prefix
#   scripts/windows-deps.sh --print-prefix   print the prefix the current key selects, build nothing
#   scripts/windows-deps.sh --test-tools     also install what the Wine suite needs
#
# Environment: ZORV_WIN_DEPS_CACHE (default ~/.cache/zorv-win-deps), ZORV_JOBS (default 2).
# Everything but the final prefix line goes to standard error.
set -euo pipefail

readonly HOST=x86_64-w64-mingw32
readonly SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly REPO_DIR="$(dirname "$SCRIPT_DIR")"
readonly TOOLCHAIN_FILE="$REPO_DIR/cmake/mingw-w64-x86_64.cmake"
readonly CACHE_ROOT="${ZORV_WIN_DEPS_CACHE:-$HOME/.cache/zorv-win-deps}"
readonly JOBS="${ZORV_JOBS:-2}"
readonly SOURCE_PACKAGES=(curl nghttp2 libsodium nlohmann-json3)
readonly BUILD_PACKAGES=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev dpkg-dev autoconf automake libtool make cmake)
readonly TEST_PACKAGES=(wine wine64 xvfb xdotool nginx-light openssl python3)

print_prefix_only=0
test_tools=0
for arg in "$@"; do
  case "$arg" in
    --print-prefix) print_prefix_only=1 ;;
    --test-tools) test_tools=1 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "windows-deps: unknown argument $arg" >&2; exit 2 ;;
  esac
done

log() { echo "windows-deps: $*" >&2; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else log "need root for: $*"; return 1
  fi
}

apt_updated=0
apt_update_once() {
  if [[ $apt_updated -eq 0 ]]; then
    as_root apt-get update -qq >&2
    apt_updated=1
  fi
}

install_missing_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing ${missing[*]}"
  apt_update_once
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

has_source_lists() {
  grep -rqsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/ ||
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

# Source packages need deb-src entries: a copy of the binary sources with the other type.
enable_source_lists() {
  if ! has_source_lists; then
    local src=/etc/apt/sources.list.d/debian.sources
    [[ -f $src ]] || { log "no $src to copy for deb-src; enable source lists by hand"; exit 1; }
    log "enabling deb-src in /etc/apt/sources.list.d/zorv-debian-src.sources"
    sed -E 's/^([[:space:]]*Types:).*/\1 deb-src/' "$src" |
      as_root tee /etc/apt/sources.list.d/zorv-debian-src.sources >/dev/null
    apt_updated=0
    apt_update_once
  fi
  # Lists may be stale or missing on a new machine even with deb-src present.
  if ! apt-get source --print-uris "${SOURCE_PACKAGES[@]}" >/dev/null 2>&1; then
    apt_updated=0
    apt_update_once
  fi
}

# The .dsc file names ("curl_7.88.1-10+deb12u15.dsc"): they change with every new upload.
source_descriptions() {
  apt-get source --print-uris "${SOURCE_PACKAGES[@]}" 2>/dev/null |
    awk '$1 ~ /^'"'"'/ && $2 ~ /\.dsc$/ { print $2 }' | sort -u
}

cache_key() {
  {
    source_descriptions
    "$HOST-gcc-posix" -dumpfullversion -dumpmachine
    dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-x86-64-dev libz-mingw-w64-dev \
      gcc-mingw-w64-x86-64-posix 2>/dev/null
    cmake --version | head -1
    sha256sum "$0" "$TOOLCHAIN_FILE" | cut -d' ' -f1
  } | sha256sum | cut -c1-16
}

# ---- builds, each into $PREFIX --------------------------------------------------------------

cmake_cross() {
  cmake -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DZORV_WIN_DEPS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release "$@" >&2
}

build_nghttp2() {
  log "building nghttp2"
  # HAVE_CLOCK_GETTIME=0: with both clock_gettime and GetTickCount64 found, Debian's patched
  # 1.52 leaves time_now_sec() undefined under mingw -posix.
  cmake_cross -S "$WORK/nghttp2" -B "$WORK/build-nghttp2" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
  cmake --build "$WORK/build-nghttp2" -j"$JOBS" >&2
  cmake --install "$WORK/build-nghttp2" >&2
}

build_curl() {
  log "building curl"
  local zlib_root="/usr/$HOST"
  # HAS_ALPN=1: curl's Schannel backend enables ALPN (and so HTTP/2 over TLS) for MSVC only;
  # mingw's headers have what it needs. CA bundle/path "none": no host path inside the library.
  cmake_cross -S "$WORK/curl" -B "$WORK/build-curl" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DHAS_ALPN=1" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DUSE_NGHTTP2=ON -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
    -DZLIB_INCLUDE_DIR="$zlib_root/include" -DZLIB_LIBRARY="$zlib_root/lib/libz.a" \
    -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a"
  cmake --build "$WORK/build-curl" -j"$JOBS" >&2
  cmake --install "$WORK/build-curl" >&2
}

build_sodium() {
  log "building libsodium"
  # autoreconf rather than autogen.sh, which wants to download files.
  (cd "$WORK/libsodium" && autoreconf -fi >&2)
  mkdir -p "$WORK/build-sodium"
  (cd "$WORK/build-sodium" &&
    "$WORK/libsodium/configure" --host="$HOST" --prefix="$PREFIX" --disable-shared \
      --enable-static --without-pthreads CC="$HOST-gcc-posix" AR="$HOST-gcc-ar-posix" \
      RANLIB="$HOST-gcc-ranlib-posix" >&2 &&
    make -j"$JOBS" >&2 && make install >&2)
}

build_json() {
  log "installing nlohmann/json headers"
  cmake_cross -S "$WORK/nlohmann-json3" -B "$WORK/build-json" -DJSON_BuildTests=OFF \
    -DJSON_Install=ON -DJSON_MultipleHeaders=ON
  cmake --install "$WORK/build-json" >&2
}

fetch_sources() {
  log "fetching Debian sources: ${SOURCE_PACKAGES[*]}"
  (cd "$WORK/download" && apt-get source --download-only "${SOURCE_PACKAGES[@]}" >&2)
  local pkg dsc
  for pkg in "${SOURCE_PACKAGES[@]}"; do
    dsc=$(ls "$WORK/download/${pkg}"_*.dsc | head -1)
    # -x checks the checksums and applies Debian's patches.
    dpkg-source -x "$dsc" "$WORK/$pkg" >&2
  done
}

# ---- main -----------------------------------------------------------------------------------

install_missing_packages "${BUILD_PACKAGES[@]}"
[[ $test_tools -eq 1 ]] && install_missing_packages "${TEST_PACKAGES[@]}"
enable_source_lists

KEY=$(cache_key)
PREFIX="$CACHE_ROOT/$KEY"
if [[ $print_prefix_only -eq 1 ]]; then
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.lock"
flock 9  # one build per cache folder at a time

if [[ -f $PREFIX/.complete ]]; then
  log "cached: $PREFIX"
  echo "$PREFIX"
  exit 0
fi

started=$SECONDS
WORK="$CACHE_ROOT/work-$KEY"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/download" "$PREFIX"
fetch_sources
build_nghttp2
build_curl
build_sodium
build_json
source_descriptions >"$PREFIX/sources.txt"
touch "$PREFIX/.complete"
rm -rf "$WORK"
log "built in $((SECONDS - started)) s: $PREFIX"
echo "$PREFIX"
