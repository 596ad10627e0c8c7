#!/bin/sh
# Runs the page tests inside their own X server and a private session bus
# whose only service directory is empty, so nothing installed is activated.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bus=$(mktemp -d)
trap 'rm -rf "$bus"' EXIT
mkdir "$bus/services"
cat >"$bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$bus</listen>
  <servicedir>$bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session --config-file="$bus/session.conf" -- /usr/bin/python3 "$here/page_tests.py" "$@"
