#!/usr/bin/env bash
# End-to-end suite of the Windows build under Wine: the real zorv-updater.exe against nginx
# over HTTPS on localhost, in a fresh Wine prefix (Windows 10) with a persistent wineserver
# and an Xvfb display, so message boxes appear and are closed with xdotool as a person would.
#
#   tests/wine/run.sh [--publish PATH] [--keep] [SCENARIO...]
#
#   --publish PATH   the Linux zorv-publish (default: $ZORV_PUBLISH, else build/publisher/ in
#                    the checkout); if it is missing or fails a trial run, make_release.py
#                    (same layout, openssl signatures) makes the releases and the suite says so
#   --keep           keep the scratch folders (they are kept anyway when a scenario fails)
#   SCENARIO         run only these: platform fault_guard fresh_install up_to_date
#                    registry_append failed_run lock_released lock_forever read_only
#                    other_drive self_update (default: all)
#
# Environment: ZORV_WIN_BUILD_DIR (default build-win in the checkout), ZORV_WINE_PORT (the
# HTTPS port compiled into the test build, default 28443).
#
# The build settings are compiled in, so the suite builds the .exe itself (through
# scripts/build-windows.sh) with base URL https://localhost:PORT and a test key kept in
# BUILD_DIR/wine-suite; an unchanged build takes seconds. Ends with "N passed, N failed".
# Needs (scripts/windows-deps.sh --test-tools installs them): wine, wine64, xvfb, xdotool,
# nginx, openssl, python3.
set -uo pipefail
# Wine turns Unix arguments and names into Windows text through the locale's character set.
export LC_ALL=C.UTF-8

readonly SUITE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly REPO_DIR="$(cd "$SUITE_DIR/../.." && pwd)"
readonly BUILD_DIR="${ZORV_WIN_BUILD_DIR:-$REPO_DIR/build-win}"
readonly PORT="${ZORV_WINE_PORT:-28443}"
readonly HOST=x86_64-w64-mingw32
readonly LAYERS_KEY='HKCU\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers'
# The Windows TEMP of the prefix: blanks and non-ASCII letters in every staging path.
readonly WIN_TEMP='C:\zorv temp ü 更新'
readonly BOX_TEXT_TRACE='L"\66f4\65b0\5b8c\6210\ff01"'  # "更新完成！" as Wine's trace writes it

publish_tool="${ZORV_PUBLISH:-}"
keep=0
selected=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --publish) publish_tool=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1"); shift ;;
  esac
done

say() { echo "[wine] $*" >&2; }
die() { say "$*"; exit 1; }

# ---- results --------------------------------------------------------------------------------

passed=0
failed=0
failed_names=()
current=""
current_failures=0

# check DESCRIPTION COMMAND...: one assertion of the current scenario.
check() {
  local what=$1
  shift
  if "$@"; then
    return 0
  fi
  say "  FAIL [$current] $what"
  current_failures=$((current_failures + 1))
  return 1
}

scenario_wanted() {
  [[ ${#selected[@]} -eq 0 ]] && return 0
  local s
  for s in "${selected[@]}"; do [[ $s == "${1%_check}" ]] && return 0; done
  return 1
}

run_scenario() {
  local name=$1
  scenario_wanted "$name" || return 0
  current=$name
  current_failures=0
  say "scenario $name"
  "scenario_$name"
  if [[ $current_failures -eq 0 ]]; then
    passed=$((passed + 1))
    say "  ok $name"
  else
    failed=$((failed + 1))
    failed_names+=("$name")
  fi
}

# ---- small assertions -----------------------------------------------------------------------

same_text() {  # same_text EXPECTED ACTUAL
  if [[ $1 == "$2" ]]; then return 0; fi
  say "    expected: $(printf '%q' "$1")"
  say "    actual:   $(printf '%q' "$2")"
  return 1
}
equals() { same_text "$1" "$2"; }
file_has_digest() { [[ -f $1 && $(sha256sum <"$1" | cut -d' ' -f1) == "$2" ]]; }
same_file() { cmp -s "$1" "$2"; }
no_carriage_returns() { ! grep -q $'\r' "$1"; }
absent() { [[ ! -e $1 ]]; }

# The console transcript without the prefetch's progress lines, which depend on timing.
transcript() { grep -v '^Downloading chunks: ' "$1"; }
# As `transcript`, keeping a missing final line end visible (the "Press Enter" prompt).
transcript_raw() {
  local text
  text=$(grep -v '^Downloading chunks: ' "$1"; printf x)
  printf '%s' "${text%x}"
}

# ---- paths ----------------------------------------------------------------------------------

# The Windows form of a Linux path, through drive Z: (Wine maps / there).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# ---- setup: build, display, prefix, server --------------------------------------------------

# zorv-publish makes the releases; while it is missing or broken, make_release.py (the same
# layout, fixed-size chunks, openssl for the signature) stands in, and the suite says so.
find_publish_tool() {
  if [[ -z $publish_tool ]]; then
    local candidate
    for candidate in "$REPO_DIR/build/publisher/zorv-publish"; do
      [[ -x $candidate ]] && { publish_tool=$candidate; break; }
    done
  fi
  if [[ -n $publish_tool ]]; then
    local trial
    trial=$(mktemp -d /tmp/zorv-wine-publish-XXXXXX)
    mkdir -p "$trial/game"
    echo trial >"$trial/game/a.txt"
    if "$publish_tool" keygen --out "$trial/key" >/dev/null 2>&1 &&
      "$publish_tool" publish --key "$trial/key" --version 1 "$trial/game" "$trial/release" \
        >/dev/null 2>&1; then
      rm -rf "$trial"
      say "releases made by $publish_tool"
      return 0
    fi
    rm -rf "$trial"
    say "$publish_tool does not work; releases made by tests/wine/make_release.py instead"
  else
    say "zorv-publish not found; releases made by tests/wine/make_release.py instead"
  fi
  publish_tool=""
}

build_everything() {
  local state="$BUILD_DIR/wine-suite"
  mkdir -p "$state"
  if [[ -n $publish_tool ]]; then
    KEY_FILE="$state/release.key"
    if [[ ! -s $state/release.pub || ! -s $KEY_FILE ]]; then
      rm -f "$KEY_FILE"
      "$publish_tool" keygen --out "$KEY_FILE" >"$state/release.pub" 2>/dev/null ||
        die "zorv-publish keygen failed"
    fi
    PUBLIC_KEY=$(cat "$state/release.pub")
  else
    KEY_FILE="$state/stand-in.pem"
    PUBLIC_KEY=$(python3 "$SUITE_DIR/make_release.py" keygen "$KEY_FILE") || die "keygen failed"
  fi
  exe=$(ZORV_BASE_URL="https://localhost:$PORT" ZORV_PUBLIC_KEY="$PUBLIC_KEY" \
    ZORV_UPDATER_VERSION=1.0.3 "$REPO_DIR/scripts/build-windows.sh" --test-tools | tail -1)
  [[ -f $exe ]] || die "the Windows build failed"
  EXE=$exe

  # Helper programs, rebuilt when their sources change.
  HELPERS="$state/helpers"
  mkdir -p "$HELPERS"
  if [[ ! -f $HELPERS/hold_file.exe || $SUITE_DIR/hold_file.c -nt $HELPERS/hold_file.exe ]]; then
    "$HOST-gcc-posix" -O1 -municode -static "$SUITE_DIR/hold_file.c" -o "$HELPERS/hold_file.exe" ||
      die "hold_file.exe did not build"
  fi
  local sources=("$SUITE_DIR/platform_probe.cpp" "$REPO_DIR"/platform/*.cpp "$REPO_DIR"/platform/*.h)
  local stale=0 f
  [[ -f $HELPERS/platform_probe.exe ]] || stale=1
  for f in "${sources[@]}"; do [[ $f -nt $HELPERS/platform_probe.exe ]] && stale=1; done
  [[ -f $HELPERS/fault_probe.exe && ! $SUITE_DIR/fault_probe.cpp -nt $HELPERS/fault_probe.exe &&
    ! $REPO_DIR/client/failure_report.cpp -nt $HELPERS/fault_probe.exe ]] || stale=1
  if [[ $stale -eq 1 ]]; then
    say "building fault_probe.exe"
    local client=("$REPO_DIR/client/failure_report.cpp" "$REPO_DIR/client/console.cpp"
      "$REPO_DIR/client/messagebox_windows.cpp")
    "$HOST-g++-posix" -std=c++23 -O1 -g -static -I"$REPO_DIR/platform" -I"$REPO_DIR/client" \
      "$SUITE_DIR/fault_probe.cpp" "${client[@]}" "$REPO_DIR/platform/platform_windows.cpp" \
      "$REPO_DIR/platform/text.cpp" "$REPO_DIR/platform/command_line.cpp" \
      "$REPO_DIR/platform/swap_script.cpp" -lbcrypt -ldbghelp -o "$HELPERS/fault_probe.exe" ||
      die "fault_probe.exe did not build"
    say "building platform_probe.exe"
    "$HOST-g++-posix" -std=c++23 -O1 -static -I"$REPO_DIR/platform" "$SUITE_DIR/platform_probe.cpp" \
      "$REPO_DIR/platform/platform_windows.cpp" "$REPO_DIR/platform/text.cpp" \
      "$REPO_DIR/platform/command_line.cpp" "$REPO_DIR/platform/swap_script.cpp" \
      -lbcrypt -ldbghelp -o "$HELPERS/platform_probe.exe" || die "platform_probe.exe did not build"
  fi
}

start_display() {
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    local i
    for i in $(seq 100); do
      [[ -e /tmp/.X11-unix/X$n ]] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.05
    done
  done
  die "Xvfb did not start"
}

# A fresh prefix set to Windows 10, unmanaged windows (boxes return at once when closed),
# the Windows TEMP moved, a D: drive on another file system, one persistent wineserver.
make_prefix() {
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  say "creating the Wine prefix"
  wineboot --init >"$WORK/wineboot.log" 2>&1 || die "wineboot failed (see $WORK/wineboot.log)"
  wineserver -p
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
  wine reg add 'HKCU\Environment' /v TEMP /t REG_SZ /d "$WIN_TEMP" /f >/dev/null
  wine reg add 'HKCU\Environment' /v TMP /t REG_SZ /d "$WIN_TEMP" /f >/dev/null
  TEMP_UNIX="$WINEPREFIX/drive_c/${WIN_TEMP#C:\\}"
  mkdir -p "$TEMP_UNIX"
  ln -s "$DDRIVE" "$WINEPREFIX/dosdevices/d:"
}

start_server() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    die "port $PORT is taken; set ZORV_WINE_PORT to a free one"
  fi
  sh "$REPO_DIR/tests/support/make_test_ca.sh" "$WORK/ca" || die "test CA failed"
  mkdir -p "$WORK/www"
  sh "$REPO_DIR/tests/support/nginx.sh" run "$WORK/www" "$WORK/nginx" "$WORK/ca" --port "$PORT" \
    >"$WORK/nginx.log" 2>&1 &
  NGINX_PID=$!
  local i
  for i in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    sleep 0.05
  done
  # The program trusts the CAs in SSL_CERT_FILE; Wine passes the variable on.
  export SSL_CERT_FILE
  SSL_CERT_FILE=$(winpath "$WORK/ca/ca.pem")
}

cleanup() {
  local status=$?
  [[ -n ${WINEPREFIX:-} ]] && wineserver -k 2>/dev/null
  [[ -n ${NGINX_PID:-} ]] && kill "$NGINX_PID" 2>/dev/null
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
  if [[ $keep -eq 0 && $failed -eq 0 && $status -eq 0 ]]; then
    rm -rf "$WORK" "$DDRIVE"
  elif [[ -n ${WORK:-} ]]; then
    say "scratch folders kept: $WORK $DDRIVE"
  fi
}

# ---- releases ---------------------------------------------------------------------------------

make_game() {  # make_game DIR: the base game, with a non-ASCII name and a path past MAX_PATH
  local dir=$1
  mkdir -p "$dir/data/maps"
  printf 'MZ stand-in for the game program\n' >"$dir/gEntry.exe"
  printf 'Welcome to version 1.0.0\n' >"$dir/data/readme.txt"
  head -c 700000 /dev/urandom >"$dir/data/maps/地图 ü.bin"
  : >"$dir/empty.dat"
  DEEP_PATH="deep"
  local i
  for i in 1 2 3 4 5 6; do DEEP_PATH+="/level-$i-with-a-name-long-enough-to-pass-max-path"; done
  DEEP_PATH+="/asset.bin"
  mkdir -p "$dir/$(dirname "$DEEP_PATH")"
  head -c 5000 /dev/urandom >"$dir/$DEEP_PATH"
}

publish() {  # publish VERSION GAME_DIR [options...]
  local version=$1 game=$2
  shift 2
  if [[ -n $publish_tool ]]; then
    "$publish_tool" publish --key "$KEY_FILE" --version "$version" --created-at 2024-05-01T00:00:00Z \
      --min-size 16K --avg-size 64K --max-size 256K "$@" "$game" "$WORK/www"
  else
    python3 "$SUITE_DIR/make_release.py" publish --key "$KEY_FILE" --version "$version" "$@" \
      "$game" "$WORK/www"
  fi >"$WORK/publish-$version.log" 2>&1 ||
    die "publishing $version failed (see $WORK/publish-$version.log)"
}

# Points index.json at one of the published releases (the index is not signed).
use_release() {
  python3 - "$WORK/www/index.json" "$1" <<'EOF'
import json, sys
path, label = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    index = json.load(f)
index["latest"] = label
with open(path + ".new", "w", encoding="utf-8") as f:
    json.dump(index, f, ensure_ascii=False, indent=2)
EOF
  mv -f "$WORK/www/index.json.new" "$WORK/www/index.json"
}

# Lines that a run applying VERSION prints between "Remote game version:" and the self-update,
# for the manifest PATHS given (all files outside _self when none), with N_CACHED chunk files
# already in the cache excluded from the prefetch count.
plan_lines() {  # plan_lines VERSION [PATH...]
  python3 - "$WORK/www/manifest-$1.json" "$TEMP_UNIX/zorv-updater/cache/chunks" "${@:2}" <<'EOF'
import json, os, sys
manifest_path, cache, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(manifest_path, encoding="utf-8") as f:
    manifest = json.load(f)
files = [e for e in manifest["files"]
         if not e["path"].strip().replace("\\", "/").lower().startswith("_self")]
if wanted:
    files = [e for e in files if e["path"] in wanted]
need = {c["sha256"] for e in files for c in e["chunks"]
        if not os.path.exists(os.path.join(cache, c["sha256"][:2], c["sha256"]))}
if need:
    print(f"Prefetch chunks: {len(need)}")
for e in files:
    print(f"update: {e['path']}")
EOF
}

self_chunk_count() {  # distinct chunks of the _self entry of VERSION's manifest
  python3 - "$WORK/www/manifest-$1.json" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
entry = next(e for e in m["files"] if e["path"] == m["self"]["path"])
print(len({c["sha256"] for c in entry["chunks"]}))
EOF
}

banner() {
  printf '%s\n' "ZORV Updater" "Base : https://localhost:$PORT" "Temp : $WIN_TEMP\\zorv-updater" \
    "This updater version: 1.0.3" ""
}

# ---- running the updater ------------------------------------------------------------------------

# Background processes must not keep the write ends of the helpers' input pipes (fds 6-8)
# open, or closing them in this shell would not end the helpers' input.
quiet_fds() { exec 6>&- 7>&- 8>&-; }

install_root() {  # install_root DIR: an install folder holding the updater, like a player's
  mkdir -p "$1"
  cp "$EXE" "$1/zorv-updater.exe"
}

reg_value() {  # reg_value NAME: the text of a value under the Layers key, or fails
  local out
  out=$(wine reg query "$LAYERS_KEY" /v "$1" 2>/dev/null | tr -d '\r') || return 1
  printf '%s\n' "$out" | sed -n 's/^ *.* \{4\}REG_SZ \{4\}//p'
}

# box_window TITLE: waits (up to 60 s) for a visible window with exactly that title. A search
# is repeated rather than left to --sync: xdotool gives up at once when a window it examines
# vanishes meanwhile, as Wine's helper windows do while a box opens.
box_window() {
  local deadline=$((SECONDS + 60)) box
  while ((SECONDS < deadline)); do
    box=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [[ -n $box ]] && { echo "$box"; return 0; }
    sleep 0.1
  done
  return 1
}

# wait_bounded PID [SECONDS]: waits for a child; one that hangs (a box nobody could close) is
# killed so that the suite goes on, and the wait fails.
wait_bounded() {
  local i
  for i in $(seq $((${2:-60} * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return; }
    sleep 0.1
  done
  say "  process $1 hangs; killing it"
  kill "$1" 2>/dev/null
  wait "$1"
  return 124
}

# close_box TITLE: focuses the box and presses Enter, as a person would, until no window of
# that title is left. Real key presses (XTEST), not events sent to a window: a synthetic press
# whose release misses (Wine may replace a box's X window just after showing it) leaves Wine
# believing the key is still down, and the next box closes by itself.
close_box() {
  local try i box
  for try in 1 2 3 4 5; do
    box=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [[ -z $box ]] && return 0
    timeout 5 xdotool windowfocus --sync "$box" 2>/dev/null && xdotool key Return 2>/dev/null
    for i in $(seq 20); do
      xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
      sleep 0.1
    done
  done
  return 1
}

# run_done DIR OUT [ARGS...]: runs the updater in DIR expecting the ending done: waits for the
# completion box, checks that the run waits for it, closes it with Enter, and sets RC.
run_done() {
  local dir=$1 out=$2
  shift 2
  (quiet_fds; cd "$dir" && WINEDEBUG=-all,trace+msgbox exec wine ./zorv-updater.exe "$@" \
    </dev/null >"$out" 2>"$out.wine") &
  local pid=$!
  local box
  box=$(box_window "ZORV Updater")
  if check "the completion box appears, titled ZORV Updater" test -n "$box"; then
    sleep 0.3
    check "the run waits while the box is open" kill -0 "$pid"
    check "nothing after the box yet" bash -c "! grep -q 'Update done' '$out'"
  fi
  check "Enter closes the box" close_box "ZORV Updater"
  wait_bounded "$pid"
  RC=$?
  check "the box's text" grep -qF "$BOX_TEXT_TRACE" "$out.wine"
}

# run_failed DIR OUT: runs the updater expecting the ending failed; checks that it waits at
# the prompt until a line arrives on standard input, and sets RC.
run_failed() {
  local dir=$1 out=$2 fifo="$WORK/stdin.$RANDOM"
  mkfifo "$fifo"
  (quiet_fds; cd "$dir" && exec wine ./zorv-updater.exe <"$fifo" >"$out" 2>"$out.wine") &
  local pid=$!
  exec 8>"$fifo"
  local i
  for i in $(seq 600); do
    [[ $(tail -c 22 "$out" 2>/dev/null) == "Press Enter to exit..." ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.3
  check "it waits at the prompt" kill -0 "$pid"
  printf '\n' >&8
  exec 8>&-
  wait_bounded "$pid"
  RC=$?
  rm -f "$fifo"
}

# hold FILE: another process opens FILE with share mode 0 until `release` (fd 7 closes).
hold() {
  local fifo="$WORK/hold.$RANDOM"
  mkfifo "$fifo"
  HOLD_OUT="$WORK/hold.out.$RANDOM"
  (quiet_fds; exec wine "$HELPERS/hold_file.exe" "$(winpath "$1")" -1 <"$fifo" >"$HOLD_OUT" 2>&1) &
  HOLD_PID=$!
  exec 7>"$fifo"
  rm -f "$fifo"
  local i
  for i in $(seq 200); do
    grep -q held "$HOLD_OUT" && return 0
    sleep 0.05
  done
  say "  hold_file did not take $1"
  return 1
}
release() {
  exec 7>&-
  wait_bounded "$HOLD_PID" 30
}

wait_for_line() {  # wait_for_line FILE TEXT [SECONDS]
  local i
  for i in $(seq $((${3:-60} * 10))); do
    grep -qxF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- scenarios --------------------------------------------------------------------------------

# The platform layer's own checks: error texts, long paths, attributes, registry, SHA-256.
scenario_platform() {
  local dir="$WORK/probe ü 更新"
  mkdir -p "$dir"
  cp "$HELPERS/platform_probe.exe" "$HELPERS/hold_file.exe" "$dir/"
  (quiet_fds; cd "$dir" && wine ./platform_probe.exe "$(winpath "$dir")" >"$WORK/probe.out" 2>&1)
  local rc=$?
  grep '^FAIL' "$WORK/probe.out" | while read -r line; do say "    $line"; done
  check "platform_probe passes ($(tail -1 "$WORK/probe.out"))" equals 0 "$rc"
}

# The fault guard on Windows: "Panic:" and the stack (module-relative frames, names where
# Wine's DbgHelp reads them), the crash record, then the "Updater Error" box with the Chinese
# sentence and the fault's text; the prompt only after the box is closed; exit code 1.
scenario_fault_guard() {
  local dir="$WORK/fault" out="$WORK/fault.out" fifo="$WORK/fault.stdin"
  mkdir -p "$dir"
  cp "$HELPERS/fault_probe.exe" "$dir/"
  mkfifo "$fifo"
  (quiet_fds; cd "$dir" && WINEDEBUG=-all,trace+msgbox exec wine ./fault_probe.exe <"$fifo" \
    >"$out" 2>"$out.wine") &
  local pid=$!
  exec 8>"$fifo"
  local box
  box=$(box_window "Updater Error")
  check "the Updater Error box appears" test -n "$box"
  check "Panic line first" equals "Panic: index 7 outside a list of 3" "$(head -1 "$out")"
  check "stack names the module" grep -q 'fault_probe.exe+0x' "$out"
  check "no prompt while the box is open" bash -c "! grep -q 'Press Enter' '$out'"
  check "crash record written before the box" grep -qxF "Panic: index 7 outside a list of 3" \
    "$dir/updater_crash.log"
  check "Enter closes the box" close_box "Updater Error"
  local i
  for i in $(seq 100); do
    [[ $(tail -c 22 "$out") == "Press Enter to exit..." ]] && break
    sleep 0.1
  done
  check "prompt after the box" equals "Press Enter to exit..." "$(tail -c 22 "$out")"
  printf '\n' >&8
  exec 8>&-
  wait_bounded "$pid"
  check "exit code 1" equals 1 "$?"
  rm -f "$fifo"
  local trace
  trace=$(python3 -c 'import sys
t = "發生嚴重錯誤，請查看 updater_crash.log\n\nindex 7 outside a list of 3"
print("L\"" + "".join(c if 32 <= ord(c) < 127 else ("\\n" if c == "\n" else "\\%04x" % ord(c)) for c in t) + "\"")')
  check "the box's text" grep -qF "$trace" "$out.wine"
  if grep -q applyPhaseStandIn "$out"; then
    say "  (stack trace carries function names)"
  fi
}

scenario_fresh_install() {
  local root="$WORK/s1/game" out="$WORK/s1.out"
  install_root "$root"
  use_release 1.0.0
  local expected
  expected=$(banner; printf '%s\n' "Using manifest: manifest-1.0.0.json" "Remote game version: 1.0.0"
    plan_lines 1.0.0; printf '%s\n' "Applied 16BITCOLOR to gEntry.exe." "Update done ✓")
  run_done "$root" "$out"
  check "exit code 0" equals 0 "$RC"
  check "console transcript" same_text "$expected" "$(transcript "$out")"
  check "no carriage return in the output" no_carriage_returns "$out"
  local f
  while IFS= read -r -d '' f; do
    check "installed ${f#"$GAME/"}" same_file "$f" "$root/${f#"$GAME/"}"
  done < <(find "$GAME" -type f -print0)
  check "registry value created" equals "16BITCOLOR" "$(reg_value "$(winpath "$root")\\gEntry.exe")"
  check "no crash log" absent "$root/updater_crash.log"
  check "staging holds no partial file" bash -c "! find '$TEMP_UNIX/zorv-updater/staging' -name '*.part' | grep -q ."
}

scenario_up_to_date() {
  local root="$WORK/s1/game" out="$WORK/s2.out"
  use_release 1.0.0
  local expected
  expected=$(banner; printf '%s\n' "Using manifest: manifest-1.0.0.json" "Remote game version: 1.0.0" \
    "Already up to date (game data)." "gEntry.exe compatibility already includes 16BITCOLOR" \
    "Update done ✓")
  run_done "$root" "$out"
  check "exit code 0" equals 0 "$RC"
  check "console transcript" same_text "$expected" "$(transcript "$out")"
  check "registry value left alone" equals "16BITCOLOR" "$(reg_value "$(winpath "$root")\\gEntry.exe")"
}

scenario_registry_append() {
  local root="$WORK/s1/game" out="$WORK/s3.out" name
  name="$(winpath "$root")\\gEntry.exe"
  use_release 1.0.0
  wine reg add "$LAYERS_KEY" /v "$name" /t REG_SZ /d "~ HIGHDPIAWARE" /f >/dev/null
  run_done "$root" "$out"
  check "exit code 0" equals 0 "$RC"
  check "append line" grep -qxF "Applied 16BITCOLOR to gEntry.exe (append)." "$out"
  check "registry value appended" equals "~ HIGHDPIAWARE 16BITCOLOR" "$(reg_value "$name")"
}

# A manifest changed after signing: the run fails, logs, prompts and waits, exit code 1. A
# second failure appends a second record. The time lines carry the local offset (Wine takes
# the time zone from TZ): +05:30 for India, Z for UTC.
scenario_failed_run() {
  local root="$WORK/s4/game" out="$WORK/s4.out"
  install_root "$root"
  use_release 1.0.0
  cp "$WORK/www/manifest-1.0.0.json" "$WORK/manifest.saved"
  printf ' ' >>"$WORK/www/manifest-1.0.0.json"
  local expected
  expected="$(banner; printf '%s\n' "Using manifest: manifest-1.0.0.json" \
    "Update failed: manifest signature invalid")"$'\n'"Press Enter to exit..."
  TZ=Asia/Kolkata run_failed "$root" "$out"
  check "exit code 1" equals 1 "$RC"
  check "console transcript" same_text "$expected" "$(transcript_raw "$out")"
  TZ=UTC run_failed "$root" "$out.2"
  check "second run: exit code 1" equals 1 "$RC"
  cp "$WORK/manifest.saved" "$WORK/www/manifest-1.0.0.json"
  local log="$root/updater_crash.log"
  check "crash log written" test -f "$log"
  check "crash log has LF line ends only" no_carriage_returns "$log"
  check "two records, older first, each ending with an empty line" python3 - "$log" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
stamp = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
body = r"\nUpdate failed: manifest signature invalid\n\n"
ok = re.fullmatch(stamp + r"\+05:30" + body + stamp + "Z" + body, text)
if not ok:
    print(repr(text), file=sys.stderr)
sys.exit(0 if ok else 1)
EOF
}

# A game file held open without sharing until the run is already replacing it: the
# replacement waits, then succeeds.
scenario_lock_released() {
  local root="$WORK/s7/game" out="$WORK/s7.out"
  install_root "$root"
  cp -r "$GAME/." "$root/"
  printf 'old text\n' >"$root/data/readme.txt"
  use_release 1.0.0
  hold "$root/data/readme.txt" || { check "helper holds the file" false; return; }
  (quiet_fds; cd "$root" && exec wine ./zorv-updater.exe </dev/null >"$out" 2>/dev/null) &
  local pid=$!
  check "the run reaches the held file" wait_for_line "$out" "update: data/readme.txt"
  sleep 1  # the remove and rename retries are running into the lock now
  check "still held, the run waits" kill -0 "$pid"
  release
  check "the completion box appears" test -n "$(box_window "ZORV Updater")"
  check "Enter closes the box" close_box "ZORV Updater"
  wait_bounded "$pid"
  check "exit code 0" equals 0 "$?"
  check "released after the run had reached it" grep -q released "$HOLD_OUT"
  check "file replaced" same_file "$GAME/data/readme.txt" "$root/data/readme.txt"
  check "ends done" equals "Update done ✓" "$(tail -1 "$out")"
}

# A file that stays held: every retry fails and the run ends failed with Windows' English
# text for the lock, also under Wine, after the retries' waits (tens of seconds). Started in
# the background; scenario_lock_forever_check collects it.
scenario_lock_forever() {
  local root="$WORK/s8/game" out="$WORK/s8.out"
  install_root "$root"
  cp -r "$GAME/." "$root/"
  mkdir -p "$root/locked"
  printf 'old\n' >"$root/locked/forever.bin"
  use_release 1.0.1
  hold "$root/locked/forever.bin" || { check "helper holds the file" false; return; }
  LOCK_HOLD_PID=$HOLD_PID
  exec 6>&7 7>&-  # keep the helper's stdin open on fd 6 while other scenarios use fd 7
  (quiet_fds; cd "$root" && printf '\n' | wine ./zorv-updater.exe >"$out" 2>/dev/null; echo $? >"$out.rc") &
  LOCK_RUN_PID=$!
  check "the run reaches the held file" wait_for_line "$out" "update: locked/forever.bin"
  use_release 1.0.0
}

scenario_lock_forever_check() {
  local root="$WORK/s8/game" out="$WORK/s8.out"
  [[ -n ${LOCK_RUN_PID:-} ]] || { check "the background run was started" false; return; }
  say "  waiting for the held-file run to give up (its retries take tens of seconds)"
  wait_bounded "$LOCK_RUN_PID" 300
  exec 6>&-
  wait_bounded "$LOCK_HOLD_PID" 30
  check "exit code 1" equals 1 "$(cat "$out.rc")"
  local failure
  failure=$(grep '^Update failed: ' "$out")
  check "the failure names the file" grep -qF 'locked\forever.bin: ' <<<"$failure"
  # Deleting the held file fails with a sharing violation; renaming onto it, as on Windows,
  # with an access denial: either way Windows' English text, though Wine words both otherwise.
  check "Windows' text for the lock" grep -qE \
    "The process cannot access the file because it is being used by another process\.|Access is denied\." \
    <<<"$failure"
  check "prompt last" equals "Press Enter to exit..." "$(tail -c 22 "$out")"
  check "old content kept" equals "old" "$(cat "$root/locked/forever.bin")"
  check "crash record" grep -qF "$failure" "$root/updater_crash.log"
}

scenario_read_only() {
  local root="$WORK/s9/game" out="$WORK/s9.out"
  install_root "$root"
  cp -r "$GAME/." "$root/"
  printf 'old text\n' >"$root/data/readme.txt"
  chmod 0444 "$root/data/readme.txt"  # Wine shows a file without write bits as read-only
  use_release 1.0.0
  run_done "$root" "$out"
  check "exit code 0" equals 0 "$RC"
  check "update line" grep -qxF "update: data/readme.txt" "$out"
  check "file replaced" same_file "$GAME/data/readme.txt" "$root/data/readme.txt"
  check "ends done" equals "Update done ✓" "$(tail -1 "$out")"
}

# The install root on D:, another file system than the staging folder on C:: MoveFileExW
# without the copy flag fails with "different disk drive" and the files arrive by copying.
scenario_other_drive() {
  local root="$DDRIVE/game" out="$WORK/s10.out"
  install_root "$root"
  use_release 1.0.0
  run_done "$root" "$out"
  check "exit code 0" equals 0 "$RC"
  check "another file system" test "$(stat -f -c %T "$root")" != "$(stat -f -c %T "$TEMP_UNIX")"
  local expected
  expected=$(plan_lines 1.0.0 | grep '^update: ')
  check "update lines" same_text "$expected" "$(grep '^update: ' "$out")"
  local f
  while IFS= read -r -d '' f; do
    check "installed ${f#"$GAME/"}" same_file "$f" "$root/${f#"$GAME/"}"
  done < <(find "$GAME" -type f -print0)
  check "registry value under D:" equals "16BITCOLOR" "$(reg_value 'D:\game\gEntry.exe')"
  # (locked/ belongs to the held-file run, which may still be retrying in the background.)
  check "staging holds no partial file" bash -c \
    "! find '$TEMP_UNIX/zorv-updater/staging' -name '*.part' -not -path '*/locked/*' | grep -q ."
}

# The updater replaces itself: cmd runs the swap script from a staging folder with blanks and
# non-ASCII letters, the old .exe is replaced and started again with --resume-self, whose run
# ends done (it would hand over again without the flag) and shows the completion box.
scenario_self_update() {
  local root="$WORK/s6/game" out="$WORK/s6.out"
  install_root "$root"
  cp -r "$GAME/." "$root/"
  use_release 1.1.0
  local expected
  expected=$(banner; printf '%s\n' "Using manifest: manifest-1.1.0.json" "Remote game version: 1.1.0" \
    "Already up to date (game data)." "Self-update required by version: current 1.0.3 -> remote 1.0.4" \
    "Prefetch self chunks: $(self_chunk_count 1.1.0)" \
    "Self-swap scheduled. Exiting to allow replacement...")
  (quiet_fds; cd "$root" && wine ./zorv-updater.exe </dev/null >"$out" 2>/dev/null)
  check "exit code 0 (handed over)" equals 0 "$?"
  check "console transcript" same_text "$expected" "$(transcript "$out")"
  local box
  box=$(box_window "ZORV Updater")
  check "the restarted updater ends done" test -n "$box"
  check "executable replaced" same_file "$NEW_EXE" "$root/zorv-updater.exe"
  check "the new build was moved out of the staging folder" \
    absent "$TEMP_UNIX/zorv-updater/staging/_self/zorv-updater.exe.new"
  local script="$TEMP_UNIX/zorv-updater/staging/self_swap.bat"
  check "swap script in the staging folder, LF line ends" no_carriage_returns "$script"
  check "Enter closes the box" close_box "ZORV Updater"
  check "registry value set by the restarted run" equals "16BITCOLOR" \
    "$(reg_value "$(winpath "$root")\\gEntry.exe")"
  check "no crash log" absent "$root/updater_crash.log"
  use_release 1.0.0
}

# ---- main -------------------------------------------------------------------------------------

find_publish_tool
build_everything
WORK=$(mktemp -d /tmp/zorv-wine-XXXXXX)
DDRIVE=$(mktemp -d /dev/shm/zorv-wine-d-XXXXXX)
trap cleanup EXIT
started=$SECONDS

start_display
make_prefix
start_server

# Releases: 1.0.0 the base game; 1.0.1 adds a file for the held-forever run; 1.1.0 ships a new
# updater build (this build plus trailing bytes, so its digest differs) as version 1.0.4.
GAME="$WORK/game"
make_game "$GAME"
publish 1.0.0 "$GAME"
mkdir -p "$WORK/game-1.0.1"
cp -r "$GAME/." "$WORK/game-1.0.1/"
mkdir -p "$WORK/game-1.0.1/locked"
printf 'new content\n' >"$WORK/game-1.0.1/locked/forever.bin"
publish 1.0.1 "$WORK/game-1.0.1"
NEW_EXE="$WORK/new-build/zorv-updater.exe"
mkdir -p "$(dirname "$NEW_EXE")"
cp "$EXE" "$NEW_EXE"
printf '\nzorv test build 1.0.4\n' >>"$NEW_EXE"
publish 1.1.0 "$GAME" --self "$NEW_EXE" --self-version 1.0.4
say "setup took $((SECONDS - started)) s"

run_scenario platform
run_scenario fault_guard
run_scenario fresh_install
run_scenario lock_forever  # runs in the background from here on
run_scenario up_to_date
run_scenario registry_append
run_scenario failed_run
run_scenario lock_released
run_scenario read_only
run_scenario other_drive
run_scenario self_update
run_scenario lock_forever_check

say "suite took $((SECONDS - started)) s"
[[ $failed -eq 0 ]] || say "failed: ${failed_names[*]}"
echo "wine: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
