#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those
# that are missing, so a warm machine does nothing here.
set -euo pipefail

# What building and running need (a headless run goes through xvfb-run; the
# colour emoji font draws the tray menu's symbols).
build_packages=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsecret-1-dev
  libbrotli-dev libssl-dev libcpp-httplib-dev libzip-dev libgdk-pixbuf-2.0-dev libcairo2-dev
  libayatana-appindicator3-1 curl
  xdg-utils xvfb xauth dbus fonts-noto-color-emoji
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  webkit2gtk-driver gnome-keyring libsecret-tools
  python3-dbus python3-gi iproute2 libglib2.0-bin
  x11-utils openssl desktop-file-utils
)

case "${1:-all}" in
  build) wanted=("${build_packages[@]}") ;;
  all) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#wanted[@]} packages present"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
