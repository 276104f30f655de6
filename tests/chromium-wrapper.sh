#!/bin/sh
# Starts the system Chromium for tests, passing on every argument the host gives.
#
# Extra switches, and why each is needed here:
#   --no-sandbox  only when running as root: Chromium refuses to start its
#                 sandbox as root, and test containers usually run as root.
#   --disable-background-networking --disable-component-update --disable-sync
#                 the test machine has no outside network; these stop the
#                 browser from trying to reach update and sync services, which
#                 can stall start-up and shutdown while connections time out.
#   --disable-dev-shm-usage
#                 containers often have a tiny /dev/shm; shared memory then
#                 fails and renderers crash or hang. This uses /tmp instead.
# exec keeps this process's pid, so the host's handle (and kill) reach Chromium.
set -e
extra="--disable-background-networking --disable-component-update --disable-sync --disable-dev-shm-usage"
if [ "$(id -u)" = 0 ]; then
  extra="--no-sandbox $extra"
fi
# shellcheck disable=SC2086 # $extra is a list of switches without spaces
exec /usr/bin/chromium $extra "$@"
