#!/usr/bin/env bash
# The main job on one machine, in one command: build the tools, make a key pair, build the
# updater with that key and a local HTTPS URL, publish a sample game, serve it with nginx,
# install it into an empty folder with the updater, publish a small change and update again.
# At the end it shows how many bytes each run fetched and where everything is.
#
#   scripts/demo.sh
#
# Everything goes to $ZORV_DEMO_DIR (default: $TMPDIR/zorv-demo, or /tmp/zorv-demo). A second
# run starts over in the same folder and reuses the build. Missing Debian packages are
# installed when run as root; otherwise they are listed. nginx runs as a child of this script,
# with its configuration, pid file and logs in the demo folder, and is stopped on every exit.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
demo=${ZORV_DEMO_DIR:-${TMPDIR:-/tmp}/zorv-demo}
build=$demo/build
packages=(cmake g++ make pkg-config libcurl4-openssl-dev libsodium-dev libssl-dev
  nlohmann-json3-dev nginx-light openssl)

if [ -t 1 ]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# Runs a build command with its output in build.log, shown when it fails.
logged() {
  "$@" >>"$demo/build.log" 2>&1 || {
    tail -n 40 "$demo/build.log" >&2
    die "failed: $* (whole output in $demo/build.log)"
  }
}

install_missing_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    # Any nginx package will do.
    if [ "$p" = nginx-light ] && { command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; }; then
      continue
    fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})"
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A port on 127.0.0.1 where nothing listens (the updater's URL is fixed at build time).
free_port() {
  local port
  for port in $(seq 48443 48543); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free port between 48443 and 48543"
}

nginx_pid=
stop_nginx() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
trap stop_nginx EXIT
trap 'exit 130' INT TERM

# An nginx left behind by an earlier demo that was killed hard.
stop_leftover_nginx() {
  local pidfile=$demo/nginx/nginx.pid pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null && grep -q nginx "/proc/$pid/comm" 2>/dev/null; then
    echo "stopping the nginx of an earlier demo run (pid $pid)"
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

make_demo_ca() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=ZORV demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -sha256 -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  cat "$dir/server.pem" "$dir/ca.pem" >"$dir/server-chain.pem"
}

# The same server a publisher would run, on 127.0.0.1: static files over HTTPS and HTTP/2.
write_nginx_conf() {
  local dir=$1 port=$2 release=$3 certs=$4 user_line=
  # As root, nginx's workers would otherwise switch to "nobody".
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid "$dir/nginx.pid";
error_log "$dir/error.log" notice;
events { worker_connections 256; }
http {
  types { application/json json; text/plain sig; }
  default_type application/octet-stream;
  log_format bytes '\$request_uri \$status \$body_bytes_sent \$server_protocol';
  access_log "$dir/access.log" bytes;
  client_body_temp_path "$dir/tmp/body";
  proxy_temp_path "$dir/tmp/proxy";
  fastcgi_temp_path "$dir/tmp/fastcgi";
  uwsgi_temp_path "$dir/tmp/uwsgi";
  scgi_temp_path "$dir/tmp/scgi";
  sendfile on;
  gzip on;
  gzip_types application/json;
  server {
    listen 127.0.0.1:$port ssl http2;
    server_name localhost;
    ssl_certificate "$certs/server-chain.pem";
    ssl_certificate_key "$certs/server.key";
    root "$release";
    # Chunks never change once written: let every cache keep them.
    location /chunks/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
    # The index and manifests change with each release.
    location / { add_header Cache-Control "no-cache"; }
  }
}
EOF
}

start_nginx() {
  local dir=$1 port=$2 bin
  bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/error.log" >&2 || true
  die "nginx did not start"
}

# Bytes nginx sent for the requests logged after line $1: "all chunks requests".
bytes_sent_since() {
  tail -n +"$(($1 + 1))" "$demo/nginx/access.log" |
    awk '{ all += $3; if ($1 ~ /^\/chunks\//) { chunks += $3; n++ } } END { printf "%d %d %d\n", all, chunks, n }'
}

log_lines() { if [ -f "$demo/nginx/access.log" ]; then wc -l <"$demo/nginx/access.log"; else echo 0; fi; }

# $1 bytes that look random but are the same on every run and machine (AES-CTR of zeros under
# key number $2), so the demo's numbers repeat.
sample_bytes() {
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$2")" -iv 00000000000000000000000000000000
}

mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

# Runs the updater as a player would, in the player's game folder.
run_updater() {
  local out=$1
  (cd "$demo/player" && TMPDIR="$demo/player-tmp" SSL_CERT_FILE="$demo/ca/ca.pem" \
    HTTPS_PROXY= https_proxy= "$updater" </dev/null) | tee "$out"
  tail -n 1 "$out" | grep -q "Update done ✓" || die "the updater did not finish; see $out"
}

# Prints what nginx sent since log line $2 and keeps the total in $sent.
sent=0
report_run() {
  local name=$1 before=$2 chunks n
  sleep 0.2  # nginx logs a request just after it has answered it
  read -r sent chunks n < <(bytes_sent_since "$before")
  printf '%s: nginx sent %s (%s bytes), %s of it in %d chunk(s)\n' \
    "$name" "$(mib "$sent")" "$sent" "$(mib "$chunks")" "$n"
}

same_files() {
  diff -r "$game" "$demo/player" >/dev/null || die "the player's folder differs from $game"
  echo "the player's folder matches $1 byte for byte"
}

# ---------------------------------------------------------------------------------------------

step "Checking the tools"
install_missing_packages
stop_leftover_nginx
mkdir -p "$demo"
# Start over, keeping only the build.
find "$demo" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +

step "Building zorv-publish (a few minutes the first time)"
logged cmake -S "$repo" -B "$build" -DZORV_BUILD_TESTS=OFF -DZORV_PUBLIC_KEY=
logged cmake --build "$build" -j"$(nproc)" --target zorv-publish
publish=$build/publisher/zorv-publish
updater=$build/client/zorv-updater

step "Making the publisher's key pair"
public_key=$("$publish" keygen --out "$demo/publisher.key")
echo "public key: $public_key"

port=$(free_port)
base_url="https://localhost:$port"
step "Building zorv-updater for $base_url with that key"
logged cmake -S "$repo" -B "$build" -DZORV_PUBLIC_KEY="$public_key" -DZORV_BASE_URL="$base_url"
logged cmake --build "$build" -j"$(nproc)" --target zorv-updater
updater_version=$(sed -n 's/^ZORV_UPDATER_VERSION:STRING=//p' "$build/CMakeCache.txt")
echo "built $updater (version $updater_version)"

step "Making a sample game (version 1)"
game=$demo/game
mkdir -p "$game/data/maps" "$game/data/audio" "$game/data/text"
sample_bytes "$((3 * 1048576))" 1 >"$game/Game.exe"
sample_bytes "$((16 * 1048576))" 2 >"$game/data/maps/level1.pak"
sample_bytes "$((8 * 1048576))" 3 >"$game/data/maps/level2.pak"
sample_bytes "$((6 * 1048576))" 4 >"$game/data/audio/music.ogg"
echo "Welcome to the ZORV demo game, version 1." >"$game/data/text/readme.txt"
printf 'Made by the ZORV Updater team.\n' >"$game/data/text/credits.txt"
game_bytes=$(du -sb "$game" | cut -f1)
find "$game" -type f -printf '  %P (%s bytes)\n' | sort

step "Publishing version 1"
"$publish" publish --key "$demo/publisher.key" --version 1 \
  --self "$updater" --self-version "$updater_version" "$game" "$demo/release"
"$publish" verify --pubkey "$public_key" "$demo/release"

step "Serving the release folder with nginx at $base_url (HTTPS, HTTP/2)"
make_demo_ca "$demo/ca"
write_nginx_conf "$demo/nginx" "$port" "$demo/release" "$demo/ca"
start_nginx "$demo/nginx" "$port"
echo "nginx runs as pid $nginx_pid; the demo CA is trusted through SSL_CERT_FILE=$demo/ca/ca.pem"

step "First run: the updater in an empty game folder"
mkdir -p "$demo/player" "$demo/player-tmp"
before=$(log_lines)
run_updater "$demo/run1.txt"
report_run "run 1" "$before"
first_bytes=$sent
same_files "version 1"

step "Publishing version 2: 1 KiB patched in level1.pak and a new readme"
sample_bytes 1024 5 | dd of="$game/data/maps/level1.pak" bs=1024 seek=5000 conv=notrunc status=none
echo "Welcome to the ZORV demo game, version 2." >"$game/data/text/readme.txt"
"$publish" publish --key "$demo/publisher.key" --version 2 \
  --self "$updater" --self-version "$updater_version" "$game" "$demo/release"

step "Second run: the same game folder"
before=$(log_lines)
run_updater "$demo/run2.txt"
report_run "run 2" "$before"
second_bytes=$sent
same_files "version 2"

stop_nginx

step "Summary"
awk -v g="$game_bytes" -v a="$first_bytes" -v b="$second_bytes" 'BEGIN {
  printf "game size:            %.2f MiB (version 2 changed 1 KiB of it and a short text file)\n", g / 1048576
  printf "run 1 (full install): %.2f MiB from nginx\n", a / 1048576
  printf "run 2 (update):       %.2f MiB from nginx, %.2f%% of the game\n", b / 1048576, 100 * b / g
}'
cat <<EOF

Where everything is:
  $demo/publisher.key   the secret key (keep such a file private)
  $demo/game            the sample game as published last (version 2)
  $demo/release         the release folder: index.json, manifest-1/2.json + .sig, chunks/
  $demo/player          the player's game folder the updater filled
  $demo/player-tmp      the updater's temporary folder (its chunk cache)
  $demo/run1.txt, run2.txt   what the updater printed
  $demo/nginx           nginx.conf, access.log (request, status, bytes sent), error.log
  $demo/build.log       what the build printed
  $demo/ca              the demo CA (ca.pem) and the server certificate for localhost
  $build          the build (zorv-publish in publisher/, zorv-updater in client/)
nginx has been stopped. Check the release again with:
  '$publish' verify --pubkey $public_key '$demo/release'
EOF
