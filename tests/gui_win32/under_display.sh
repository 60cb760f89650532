#!/usr/bin/env bash
# Runs COMMAND on a virtual display of its own (Xvfb), then waits until the
# Wine server of WINEPREFIX has ended, so that Wine's desktop never outlives
# its display; exits with COMMAND's status. Wine that still runs a minute
# after COMMAND is ended, and fails the run.
#   under_display.sh WINE COMMAND [ARGS...]
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$0" --inside "$@"
fi
wineserver=$(dirname "$2")/wineserver
shift 2
status=0
"$@" || status=$?
if ! timeout 60 "$wineserver" -w; then
  echo "under_display.sh: Wine still ran 60 s after the tests; ended it" >&2
  "$wineserver" -k || true
  [ "$status" -ne 0 ] || status=1
fi
exit $status
