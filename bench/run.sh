#!/usr/bin/env bash
# The benchmark in one command: installs what is missing (as root), builds zorv-updater with a
# benchmark key and base URL, generates and publishes the synthetic game, serves it with nginx
# over HTTPS on localhost and measures the updater against its references. See bench/README.md.
#
#   bench/run.sh [--quick] [--check] [--size SIZE] [--runs N] [--seed N] [--data DIR]
#                [--build DIR] [--out DIR] [--only LIST] [--no-casync] [--no-install]
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

usage() {
  cat <<'EOF'
usage: bench/run.sh [options]
  --quick          a small game (8 MiB), one round, a 5,000-chunk manifest: well under a minute
                   once built; results go to DATA/quick/results unless --out is given
  --check          also compare the installed files byte for byte; exit 0 only when every
                   scenario ran and every check held (speed is never judged)
  --size SIZE      game size: bytes or with K/M/G (default 2G)
  --runs N         rounds per scenario (default 5; 1 with --quick)
  --big-chunks N   chunks in the manifest-stage release (default 200000; 5000 with --quick)
  --seed N         seed of the synthetic game (default 1)
  --data DIR       working data (default /dev/shm/zorv-bench-data when it has room for
                   7 x SIZE, else /tmp/zorv-bench-data)
  --build DIR      build folder of the benchmark's own updater (default /tmp/zorv-bench-build)
  --out DIR        where RESULTS.md, ratios.png and runs.json go (default bench/results)
  --only LIST      scenarios to run, comma-separated: install,noop,incremental,manifest
  --no-casync      leave casync out
  --no-install     never call apt-get, even as root
EOF
}

quick=0
check=0
size=
runs=
big_chunks=
seed=1
data=
build=${ZORV_BENCH_BUILD_DIR:-/tmp/zorv-bench-build}
out=
only=install,noop,incremental,manifest
casync=1
install_packages=1
command_line="bench/run.sh${*:+ $*}"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --check) check=1 ;;
    --size) size=$2; shift ;;
    --runs) runs=$2; shift ;;
    --big-chunks) big_chunks=$2; shift ;;
    --seed) seed=$2; shift ;;
    --data) data=$2; shift ;;
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    --only) only=$2; shift ;;
    --no-casync) casync=0 ;;
    --no-install) install_packages=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$quick" = 1 ]; then
  size=${size:-8M}; runs=${runs:-1}; big_chunks=${big_chunks:-5000}
else
  size=${size:-2G}; runs=${runs:-5}; big_chunks=${big_chunks:-200000}
fi
size_bytes=$(numfmt --from=iec "$size")

say() { echo "[bench] $*"; }

# --- tools ------------------------------------------------------------------------------------
packages=(cmake g++ make pkg-config libcurl4-openssl-dev libsodium-dev libssl-dev
  nlohmann-json3-dev nginx-light aria2 curl openssl time python3 util-linux gnuplot-nox
  ca-certificates)
[ "$casync" = 1 ] && packages+=(casync)
missing=()
for p in "${packages[@]}"; do
  # Any nginx will do when one is installed already.
  if [ "$p" = nginx-light ] && command -v nginx >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || [ "$install_packages" = 0 ]; then
    echo "bench/run.sh: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  say "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3

free_port() {
  "$python" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
port_is_free() {
  "$python" -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as nginx binds it
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

# --- data folder ------------------------------------------------------------------------------
if [ -z "$data" ]; then
  shm_free=$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1 || echo 0)
  # What an earlier run left there is reused or replaced, so it counts as room.
  shm_ours=$(du -sb /dev/shm/zorv-bench-data 2>/dev/null | cut -f1 || echo 0)
  if [ $((${shm_free:-0} + ${shm_ours:-0})) -gt $((size_bytes * 7 + (1 << 30))) ]; then
    data=/dev/shm/zorv-bench-data
  else
    data=/tmp/zorv-bench-data
  fi
fi
mkdir -p "$data"
data=$(cd "$data" && pwd)
if [ -z "$out" ]; then
  if [ "$quick" = 1 ]; then out=$data/quick/results; else out=$bench_dir/results; fi
fi

# --- build: the key and base URL are compiled in, so the benchmark has its own build ----------
state=$build/bench-state
mkdir -p "$state"
configure() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF "$@" >/dev/null
}
say "building zorv-publish in $build"
configure
cmake --build "$build" -j"$(nproc)" --target zorv-publish >/dev/null
publisher=$build/publisher/zorv-publish

if [ ! -s "$state/release.key" ]; then
  "$publisher" keygen --out "$state/release.key" >/dev/null 2>&1
fi
pubkey=$("$publisher" pubkey --key "$state/release.key")
port=$(cat "$state/port" 2>/dev/null || true)
if [ -z "$port" ] || ! port_is_free "$port"; then
  port=$(free_port)
  echo "$port" >"$state/port"
fi

say "building zorv-updater for https://localhost:$port"
configure -DZORV_BASE_URL="https://localhost:$port" -DZORV_PUBLIC_KEY="$pubkey"
cmake --build "$build" -j"$(nproc)" --target zorv-updater >/dev/null
updater=$build/client/zorv-updater
# The report names the commit the updater was built from: the last one that touched its sources.
sources=(client platform cmake CMakeLists.txt)
source_commit=$(git -C "$root" log -1 --format=%h -- "${sources[@]}" 2>/dev/null || true)
source_commit=${source_commit:-unknown}
git -C "$root" diff --quiet HEAD -- "${sources[@]}" 2>/dev/null || source_commit+=" with local changes"

sh "$root/tests/support/make_test_ca.sh" "$state/ca"
# casync's HTTP helper reads only the system bundle; bench.py shows it this one instead.
cat /etc/ssl/certs/ca-certificates.crt "$state/ca/ca.pem" >"$state/ca-bundle-with-test-ca.pem" \
  2>/dev/null || cp "$state/ca/ca.pem" "$state/ca-bundle-with-test-ca.pem"

args=(--data "$data" --state "$state" --support "$root/tests/support" --updater "$updater"
  --publisher "$publisher" --port "$port" --size "$size_bytes" --seed "$seed" --runs "$runs"
  --big-chunks "$big_chunks" --only "$only" --out "$out" --command "$command_line"
  --source-commit "$source_commit")
[ "$quick" = 1 ] && args+=(--quick)
[ "$check" = 1 ] && args+=(--check)
[ "$casync" = 1 ] || args+=(--no-casync)

say "data in $data, results to $out"
exec "$python" "$bench_dir/bench.py" "${args[@]}"
