#!/usr/bin/env bash
# The browser a Windows kiv-host under Wine starts (given as --browser by its
# Z: path; Wine runs it as a Linux program): turns the Windows paths in the
# arguments, alone or after "--switch=", into Linux ones and starts the
# system Chromium through tests/chromium-wrapper.sh (which adds --no-sandbox
# as root). When KIV_BROWSER_PID_FILE is set, the browser's pid is written
# there first, so that a test can see the browser end.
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
if [ -n "${KIV_BROWSER_PID_FILE:-}" ]; then echo $$ >"$KIV_BROWSER_PID_FILE"; fi
# exec keeps this pid through to Chromium.
exec "$here/chromium-wrapper.sh" "${args[@]}"
