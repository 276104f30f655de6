#!/usr/bin/env bash
# The browser of a Windows kiv-host under Wine, started through the Windows
# program build-windows/tests/kiv-browser-shim.exe (see there why): turns the
# Windows paths in the arguments, alone or after "--switch=", into Linux ones
# and starts the system Chromium through tests/chromium-wrapper.sh (which
# adds --no-sandbox as root). When KIV_BROWSER_PID_FILE is set, the
# browser's pid is written there, so that a test can see the browser end.
set -euo pipefail
# Started from a Windows program, it may get Wine's idea of PATH.
PATH=/usr/bin:/bin:$PATH
here=$(cd "$(dirname "$0")" && pwd)
args=()
for a in "$@"; do
  if [[ $a =~ ^(--[^=]+=)?([A-Za-z]:\\.*)$ ]]; then
    a="${BASH_REMATCH[1]}$(winepath -u "${BASH_REMATCH[2]}" 2>/dev/null)"
  fi
  args+=("$a")
done
# The shim's connection, held by this script and (inherited) the browser:
# its end tells the shim that the browser has gone, and the shim's end
# (the host stops the browser by killing the shim's job) is read here.
exec 3<>"/dev/tcp/127.0.0.1/${KIV_BROWSER_SHIM_PORT:?started by kiv-browser-shim.exe}"
"$here/chromium-wrapper.sh" "${args[@]}" &
browser=$!
if [ -n "${KIV_BROWSER_PID_FILE:-}" ]; then echo "$browser" >"$KIV_BROWSER_PID_FILE"; fi
# No job holds a Linux process: the browser is stopped here once the shim
# is gone. Whichever ends first.
cat <&3 >/dev/null &
watch=$!
status=0
wait -n "$browser" "$watch" || status=$?
kill -TERM "$browser" "$watch" 2>/dev/null || true
wait "$browser" 2>/dev/null || true
exit "$status"
