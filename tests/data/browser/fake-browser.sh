#!/bin/sh
# Stand-in browser for launch tests. Records $0 and its arguments, one per line, in
# "<profile>/argv" (the profile comes from --user-data-dir=), then:
#   FAKE_BROWSER_EXIT=N   exit with status N at once
#   FAKE_BROWSER_CHILD=1  start a helper process first, its pid in "<profile>/child-pid"
#   FAKE_BROWSER_PORT=P   write DevToolsActivePort "P\n/devtools/browser/fake"
# and otherwise stays alive until killed.
profile=
for arg in "$@"; do
  case "$arg" in
    --user-data-dir=*) profile="${arg#--user-data-dir=}" ;;
  esac
done
[ -n "$profile" ] || exit 99
printf '%s\n' "$0" > "$profile/argv"
for arg in "$@"; do
  printf '%s\n' "$arg" >> "$profile/argv"
done
if [ -n "$FAKE_BROWSER_EXIT" ]; then
  exit "$FAKE_BROWSER_EXIT"
fi
if [ -n "$FAKE_BROWSER_CHILD" ]; then
  sleep 600 &
  echo $! > "$profile/child-pid"
fi
if [ -n "$FAKE_BROWSER_PORT" ]; then
  printf '%s\n/devtools/browser/fake' "$FAKE_BROWSER_PORT" > "$profile/DevToolsActivePort"
fi
exec sleep 600
