#!/bin/sh
# `cmake --install` into a DESTDIR: both programs side by side, the launcher
# named by the application id with the ravo scheme, the hicolor icons at their
# sizes, and no path into the source tree compiled into the application.
#   install_test.sh BUILD_DIR SOURCE_DIR APP_ID
set -eu
build=$1 source=$2 app_id=$3
dest=$(mktemp -d /tmp/ravo-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
root="$dest/usr"
for program in ravo-desktop ravo-daemon; do
  [ -x "$root/bin/$program" ] || fail "$program is not installed in bin/"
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
unexpected=$(cd "$dest" && find . -type f | grep -v -e '^./usr/bin/ravo-desktop$' -e '^./usr/bin/ravo-daemon$' \
  -e "^./usr/share/applications/$app_id.desktop\$" -e "^./usr/share/icons/hicolor/[0-9x]*/apps/$app_id.png\$" || true)
[ -z "$unexpected" ] || fail "installed beyond the application: $unexpected"

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "SKIP: desktop-file-validate is not installed (scripts/deps.sh all installs it)" >&2
  exit 77
fi
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the launcher"
echo "installed and valid: $(cd "$dest" && find . -type f | wc -l) files"
