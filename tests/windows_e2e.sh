#!/usr/bin/env bash
# End to end under Wine: a Windows program paired with the Linux ones through
# a Linux kiv-relay on loopback, a real Chromium behind the host, and stock
# DevTools clients driving a page through the client's endpoint. The Windows
# host is given build-windows/tests/kiv-browser-shim.exe as its browser,
# which starts tests/windows-chromium-wrapper.sh (the shim says why).
#
#   tests/windows_e2e.sh host    kiv-host.exe under Wine; Linux kiv-client;
#                                Playwright and Puppeteer; Ctrl+C stops the
#                                host with "stopped" and status 0 and leaves
#                                no browser running
#   tests/windows_e2e.sh client  kiv-client.exe under Wine; Linux kiv-host;
#                                Playwright; Ctrl+C stops the client with
#                                status 0
#
# KIV_BUILD_DIR (default build/) holds the Linux programs, KIV_WINDOWS_BUILD
# (default build-windows/) the Windows ones. Runs in the caller's WINEPREFIX.
# Every wait is bounded; everything started is stopped by its pid.
set -euo pipefail
# Background programs keep the default SIGINT action (a shell without job
# control would start them with it ignored), so that Ctrl+C reaches them.
set -m
cd "$(dirname "$0")/.."
root=$(pwd)
which=${1:?usage: tests/windows_e2e.sh host|client}
linux=${KIV_BUILD_DIR:-$root/build}
windows=${KIV_WINDOWS_BUILD:-$root/build-windows}
case "$linux" in /*) ;; *) linux=$root/$linux ;; esac
case "$windows" in /*) ;; *) windows=$root/$windows ;; esac
export WINEDEBUG=${WINEDEBUG:--all}
: "${WINEPREFIX:?run in a Wine prefix of your own (WINEPREFIX)}"

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-win-e2e.XXXXXX")
pids=()
browser_pid_file=$work/browser.pid
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # A browser that outlived its host is a failure reported below; it is
  # still stopped here, by the pid its wrapper wrote.
  if [ -s "$browser_pid_file" ]; then kill -KILL "$(cat "$browser_pid_file")" 2>/dev/null || true; fi
}
trap stop_all EXIT

fail() {
  echo "windows-e2e ($which): $*" >&2
  local f
  for f in "$work"/*.out "$work"/*.log; do
    [ -s "$f" ] || continue
    echo "---- last lines of $f" >&2
    tail -n 30 "$f" | tr -d '\r' >&2
  done
  exit 1
}

# Waits up to $2 seconds for a line matching $3 (an extended regular
# expression) in file $1 and prints it (Windows programs end their lines with
# CR LF). The lines come from tail -F, which wakes as the file grows.
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3 line
  coproc follow { exec timeout "$seconds" tail -n +1 -F "$file" 2>/dev/null; }
  local from=${follow[0]} pid=$follow_PID
  while IFS= read -r line <&"$from"; do
    line=${line%$'\r'}
    if [[ $line =~ $pattern ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      printf '%s\n' "$line"
      return 0
    fi
  done
  wait "$pid" 2>/dev/null || true
  fail "timed out waiting for '$pattern' in $file"
}

# Waits up to $2 seconds for process $1 (a child of this shell) to end and
# sets `status` to its exit status.
wait_for_exit() {
  local pid=$1 seconds=$2
  if ! timeout "$seconds" tail --pid="$pid" -f /dev/null; then
    fail "process $pid still running after $seconds s"
  fi
  status=0
  wait "$pid" || status=$?
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

# Sends Ctrl+C: Wine turns SIGINT into a console control event (CTRL_C_EVENT)
# on a thread of the program, as a console's Ctrl+C does on Windows.
interrupt() { kill -INT "$1"; }

windows_path() { winepath -w "$1" 2>/dev/null; }

relay_bin=$linux/kiv-relay/kiv-relay
for f in "$relay_bin" "$linux/kiv-host/kiv-host" "$linux/kiv-client/kiv-client" \
  "$windows/kiv-host/kiv-host.exe" "$windows/kiv-client/kiv-client.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || fail "missing $f"
done
if [ ! -d tests/node/node_modules/playwright-core ] || [ ! -d tests/node/node_modules/puppeteer-core ]; then
  fail "Playwright and Puppeteer are not installed in tests/node; run scripts/install-deps"
fi

"$relay_bin" --listen 127.0.0.1:0 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_for_line "$work/relay.out" 20 '^relay ready' >/dev/null
relay=http://127.0.0.1:$(tr -d '\r' <"$work/relay.out" | grep -m1 '^listening on' | sed -E 's/.*:([0-9]+)$/\1/')

host_dir=$work/host
client_dir=$work/client
mkdir -p "$host_dir" "$client_dir"
if [ "$which" = host ]; then
  host=(wine "$windows/kiv-host/kiv-host.exe")
  client=("$linux/kiv-client/kiv-client")
  # The Windows program is given Windows paths, as a user would.
  export KIV_CONFIG_DIR KIV_CLIENT_DIR=$client_dir
  KIV_CONFIG_DIR=$(windows_path "$host_dir")
  browser=$(windows_path "$windows/tests/kiv-browser-shim.exe")
  export KIV_BROWSER_WRAPPER
  KIV_BROWSER_WRAPPER=$(windows_path "$root/tests/windows-chromium-wrapper.sh")
else
  host=("$linux/kiv-host/kiv-host")
  client=(wine "$windows/kiv-client/kiv-client.exe")
  export KIV_CONFIG_DIR=$host_dir KIV_CLIENT_DIR
  KIV_CLIENT_DIR=$(windows_path "$client_dir")
  browser=$root/tests/chromium-wrapper.sh
fi

echo "== pairing ($which under Wine)"
"${host[@]}" pair --relay "$relay" --name e2e-host </dev/null >"$work/pair-host.out" 2>"$work/pair-host.log" &
pair_pid=$!
pids+=($pair_pid)
code=$(wait_for_line "$work/pair-host.out" 60 '^Pairing code: ' | sed -E 's/^Pairing code: ([^ ]+).*/\1/')
timeout 60 "${client[@]}" pair --relay "$relay" --name e2e-client "$code" </dev/null \
  >"$work/pair-client.out" 2>"$work/pair-client.log" || fail "client pairing failed"
wait_for_exit "$pair_pid" 60
[ "$status" = 0 ] || fail "host pairing ended with status $status"
tr -d '\r' <"$work/pair-client.out"

echo "== host"
KIV_BROWSER_PID_FILE=$browser_pid_file "${host[@]}" run --headless --browser "$browser" </dev/null \
  >"$work/host.out" 2>"$work/host.log" &
host_pid=$!
pids+=($host_pid)
wait_for_line "$work/host.out" 90 '^browser ready'

echo "== client"
"${client[@]}" connect --listen 127.0.0.1:0 </dev/null >"$work/client.out" 2>"$work/client.log" &
client_pid=$!
pids+=($client_pid)
wait_for_line "$work/client.out" 60 '^connected to '
endpoint=$(wait_for_line "$work/client.out" 10 '^DevTools endpoint' | sed -E 's/^DevTools endpoint: (http:[^ ]+).*/\1/')

echo "== driving a page through $endpoint"
clients=both
[ "$which" = client ] && clients=playwright
node tests/node/drive.mjs --endpoint "$endpoint" --relay "$relay" --out "$work" --client "$clients" ||
  fail "the DevTools clients failed"

echo "== Ctrl+C"
if [ "$which" = host ]; then
  interrupt "$client_pid"
  wait_for_exit "$client_pid" 30
  [ -s "$browser_pid_file" ] || fail "the browser wrapper wrote no pid"
  browser_pid=$(cat "$browser_pid_file")
  interrupt "$host_pid"
  wait_for_exit "$host_pid" 60
  last=$(tr -d '\r' <"$work/host.out" | tail -n 1)
  [ "$last" = stopped ] || fail "kiv-host.exe ended with '$last', not 'stopped'"
  [ "$status" = 0 ] || fail "kiv-host.exe ended with status $status"
  # The host stops its browser as it ends (under Wine through the shim's
  # end, which its wrapper follows at once).
  if ! timeout 30 tail --pid="$browser_pid" -f /dev/null; then
    fail "the browser (pid $browser_pid) is still running 30 s after the host stopped"
  fi
  : >"$browser_pid_file"
else
  interrupt "$client_pid"
  wait_for_exit "$client_pid" 30
  [ "$status" = 0 ] || fail "kiv-client.exe ended with status $status"
  interrupt "$host_pid"
  wait_for_exit "$host_pid" 60
  [ "$status" = 0 ] || fail "kiv-host ended with status $status"
fi
echo "windows-e2e ($which): passed"
rm -rf "$work"
