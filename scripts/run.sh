#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== packages"
bash scripts/deps.sh build

echo "== configure"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_BUILD_TESTS=OFF -DRAVO_BUILD_BENCH=OFF >/dev/null

echo "== build"
cmake --build build -j"$(nproc)"

if [ -x build/bin/ravo-desktop ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "== no display: running ravo-desktop under xvfb-run"
    exec xvfb-run -a build/bin/ravo-desktop "$@"
  fi
  echo "== running ravo-desktop"
  exec build/bin/ravo-desktop "$@"
fi

echo "== starting the stand-in daemon on 127.0.0.1:7878"
build/bin/ravo-daemon &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null' EXIT
for _ in $(seq 50); do
  [ -s "$HOME/.ravo/socket-token" ] && curl -s -o /dev/null http://127.0.0.1:7878/ && break
  sleep 0.1
done
echo "== GET /api/status"
curl -sS -H "Authorization: Bearer $(cat "$HOME/.ravo/socket-token")" http://127.0.0.1:7878/api/status
echo
echo "== the daemon keeps running; Ctrl-C stops it"
wait $daemon
