#!/usr/bin/env bash
# Runs every benchmark briefly; each prints its own ratios and figures.
set -euo pipefail
build=${1:-build}
app_idle=${2:-10}  # seconds of idle for app_bench; 60 for the full window
inspector=${3:-30}  # seconds with the inspector open
runs=${4:-1}  # runs of each application benchmark; 3 for a median and spread
shopt -s nullglob
for b in "$build"/bin/*_bench; do
  echo "-- $(basename "$b")"
  "$b" --benchmark_min_time=0.2 --benchmark_color=false
done

# The running application's idle cost, memory and start time beside the bare
# programs (77: a tool is missing).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -x "$build/bin/ravo-desktop" ] && [ -x "$build/bin/bare_tray" ]; then
  echo "-- app_bench"
  rc=0
  sh "$here/tests/support/desktop_sandbox.sh" /usr/bin/python3 "$here/bench/app_bench.py" \
    "$build/bin/ravo-desktop" "$build/bin/ravo-daemon" "$build/bin/bare_tray" "$build/bin/bare_view" \
    --idle "$app_idle" --runs "$runs" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || exit "$rc"
fi

# Windows at rest, the logs view's page work, the tray with a changing spend.
if [ -x "$build/bin/ravo-desktop" ] && [ -x "$build/bin/tray_installs" ]; then
  echo "-- rest_bench"
  rc=0
  sh "$here/tests/support/desktop_sandbox.sh" /usr/bin/python3 "$here/bench/rest_bench.py" \
    "$build/bin/ravo-desktop" "$build/bin/ravo-daemon" "$build/bin/bare_view" "$build/bin/tray_installs" \
    --seconds "$app_idle" --runs 1 || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || exit "$rc"
fi

# The application with the routing inspector open and live.
if [ -x "$build/bin/ravo-desktop" ] && [ -x "$build/bin/bare_view" ]; then
  echo "-- inspector_bench"
  rc=0
  sh "$here/tests/support/desktop_sandbox.sh" /usr/bin/python3 "$here/bench/inspector_bench.py" \
    "$build/bin/ravo-desktop" "$build/bin/ravo-daemon" "$build/bin/bare_view" --seconds "$inspector" \
    --runs "$runs" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || exit "$rc"
fi
