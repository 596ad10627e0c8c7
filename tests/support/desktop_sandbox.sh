#!/bin/sh
# Runs a command as the desktop application would see its own session: a
# network namespace of its own (so it may own 127.0.0.1:7878 while other tests
# run), an X server of its own and a private session bus that activates
# nothing installed on the machine.
#   desktop_sandbox.sh COMMAND [ARG...]
# Exits 77 (a skip for ctest) with a message when a needed system tool is missing.
set -eu

for tool in unshare ip xvfb-run Xvfb dbus-run-session gdbus xwininfo /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/deps.sh all installs it)" >&2
    exit 77
  fi
done
if ! /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null; then
  echo "SKIP: python3-dbus and python3-gi are not installed for /usr/bin/python3" >&2
  exit 77
fi

bus=$(mktemp -d /tmp/ravo-sandbox.XXXXXX)
trap 'rm -rf "$bus"' EXIT
. "$(dirname "$0")/private_bus.sh"
write_private_bus_config "$bus"

# The X server must not reset when its last client leaves: a test that starts
# the next client at that moment would find no display.
export NO_AT_BRIDGE=1 PYTHONDONTWRITEBYTECODE=1
sh "$(dirname "$0")/own_network.sh" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
  dbus-run-session --config-file="$bus/session.conf" -- "$@"
