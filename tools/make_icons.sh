#!/usr/bin/env bash
# Re-renders the bundle and tray icons in desktop/config/icons from the route
# mark's geometry (tools/route_mark.cpp). Usage: tools/make_icons.sh <build-dir>
set -euo pipefail
build=${1:?usage: $0 <build-dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target ravo-icon
icon="$build/bin/ravo-icon"
out="$root/desktop/config/icons"
"$icon" png 32 "$out/32x32.png"
"$icon" png 128 "$out/128x128.png"
"$icon" png 256 "$out/128x128@2x.png"
"$icon" png 512 "$out/icon.png"
"$icon" ico "$out/icon.ico"
"$icon" png 64 "$out/tray.png" tray
