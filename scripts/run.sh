#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application, which starts
# the stand-in ravo-daemon beside it when no daemon answers on 127.0.0.1:7878.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== packages"
bash scripts/deps.sh build

echo "== configure"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_BUILD_TESTS=OFF -DRAVO_BUILD_BENCH=OFF >/dev/null

echo "== build"
cmake --build build -j"$(nproc)"

run=(build/bin/ravo-desktop "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "== no display: running under xvfb-run"
  run=(xvfb-run -a "${run[@]}")
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "== no session bus: running under dbus-run-session"
  run=(dbus-run-session -- "${run[@]}")
fi
echo "== running ravo-desktop"
exec "${run[@]}"
