#!/usr/bin/env bash
# Runs a Windows test program under Wine for ctest (the cross-build's
# emulator): in the WINEPREFIX of the caller, quiet, with the C runtime's
# CR LF line ends made plain, so that ctest reads the test list as on Linux.
# Its own time bound, below ctest's: ctest's timeout ends this script only,
# and the Windows program would outlive it.
set -o pipefail
export WINEDEBUG=${WINEDEBUG:--all}
timeout -k 5 "${KIV_WINE_TIMEOUT:-280}" wine "$@" | tr -d '\r'
