#!/bin/sh
# Runs a command on a private session bus that activates nothing installed on
# the machine:  with_private_bus.sh COMMAND [ARG...]
set -eu
bus=$(mktemp -d /tmp/ravo-bus.XXXXXX)
trap 'rm -rf "$bus"' EXIT
. "$(dirname "$0")/private_bus.sh"
write_private_bus_config "$bus"
status=0
dbus-run-session --config-file="$bus/session.conf" -- "$@" || status=$?
exit "$status"
