#!/bin/sh
# `cmake --install --strip` into a DESTDIR, as the README installs: the
# application stripped, the stand-in ravo-daemon only with
# RAVO_INSTALL_STANDIN_DAEMON=ON (the default and the option are each a
# scratch configure fed with the programs built here), the launcher named by
# the application id with the ravo scheme, the hicolor icons at their sizes,
# no path into the source tree compiled into the application; then the
# installed application run without a daemon beside it.
#   install_test.sh BUILD_DIR SOURCE_DIR APP_ID
set -eu
build=$1 source=$2 app_id=$3
scratch=$(mktemp -d /tmp/ravo-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v readelf >/dev/null 2>&1 || { echo "SKIP: readelf is not installed (binutils)" >&2; exit 77; }

# install_into DEST BUILD_DIR: the README's install, into DEST.
install_into() {
  DESTDIR="$1" cmake --install "$2" --prefix /usr --strip >/dev/null
}

# check_tree ROOT_DIR WITH_DAEMON(ON|OFF): what an install holds.
check_tree() {
  root=$1/usr with_daemon=$2
  programs=ravo-desktop
  if [ "$with_daemon" = ON ]; then
    programs="ravo-desktop ravo-daemon"
  elif [ -e "$root/bin/ravo-daemon" ]; then
    fail "the stand-in ravo-daemon is installed without RAVO_INSTALL_STANDIN_DAEMON"
  fi
  for program in $programs; do
    [ -x "$root/bin/$program" ] || fail "$program is not installed in bin/ (RAVO_INSTALL_STANDIN_DAEMON=$with_daemon)"
    if readelf -S "$root/bin/$program" | grep -q '\.debug_info'; then
      fail "$program is installed with its debug sections ($(wc -c <"$root/bin/$program") bytes)"
    fi
  done
  entry="$root/share/applications/$app_id.desktop"
  [ -f "$entry" ] || fail "no launcher $entry"
  grep -qx 'MimeType=x-scheme-handler/ravo;' "$entry" || fail "the launcher does not handle ravo: links"
  grep -qx "Icon=$app_id" "$entry" || fail "the launcher does not name the icon $app_id"
  grep -qx 'Exec=ravo-desktop %u' "$entry" || fail "the launcher does not start ravo-desktop with the link"
  for size in 32 128 256 512; do
    icon="$root/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    [ -f "$icon" ] || fail "no ${size}x${size} icon"
    # The PNG header's width and height, big-endian at bytes 16 and 20.
    dims=$(od -An -tu1 -j16 -N8 "$icon" | tr -s ' ' | sed 's/^ //')
    [ "$dims" = "$(printf '0 0 %d %d 0 0 %d %d' $((size / 256)) $((size % 256)) $((size / 256)) $((size % 256)))" ] ||
      fail "the ${size}x${size} icon is $dims"
  done
  if grep -qF "$source/desktop/config/icons" "$root/bin/ravo-desktop"; then
    fail "ravo-desktop points into the source tree for an icon"
  fi
  unexpected=$(cd "$1" && find . -type f | grep -v -e '^./usr/bin/ravo-desktop$' -e '^./usr/bin/ravo-daemon$' \
    -e "^./usr/share/applications/$app_id.desktop\$" -e "^./usr/share/icons/hicolor/[0-9x]*/apps/$app_id.png\$" || true)
  [ -z "$unexpected" ] || fail "installed beyond the application: $unexpected"
}

# configured_install NAME [CMAKE_ARG...]: a scratch configure's install rules
# over the programs already built, installed into $scratch/NAME.
configured_install() {
  name=$1
  shift
  cmake -S "$source" -B "$scratch/$name.build" -DRAVO_BUILD_TESTS=OFF -DRAVO_BUILD_BENCH=OFF "$@" >/dev/null
  mkdir -p "$scratch/$name.build/bin"
  cp "$build/bin/ravo-desktop" "$build/bin/ravo-daemon" "$scratch/$name.build/bin/"
  install_into "$scratch/$name" "$scratch/$name.build"
  rm -rf "$scratch/$name.build"
}

configured_install default
check_tree "$scratch/default" OFF
configured_install asked -DRAVO_INSTALL_STANDIN_DAEMON=ON
check_tree "$scratch/asked" ON
# And this build's own install, whichever way it is configured.
setting=$(sed -n 's/^RAVO_INSTALL_STANDIN_DAEMON:BOOL=//p' "$build/CMakeCache.txt")
case $setting in ON | on | TRUE | true | YES | yes | Y | y | 1) setting=ON ;; *) setting=OFF ;; esac
install_into "$scratch/as-built" "$build"
check_tree "$scratch/as-built" "$setting"
echo "installed: ravo-desktop $(wc -c <"$scratch/default/usr/bin/ravo-desktop") bytes" \
  "(built: $(wc -c <"$build/bin/ravo-desktop")), $(cd "$scratch/default" && find . -type f | wc -l) files"

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "SKIP: desktop-file-validate is not installed (scripts/deps.sh all installs it)" >&2
  exit 77
fi
desktop-file-validate "$scratch/default/usr/share/applications/$app_id.desktop" ||
  fail "desktop-file-validate rejects the launcher"

# The default copy, run as a user starts it.
sh "$source/tests/support/desktop_sandbox.sh" /usr/bin/python3 "$source/tests/install/installed_app.py" \
  "$scratch/default/usr/bin/ravo-desktop"
