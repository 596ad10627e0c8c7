#!/bin/sh
# Runs a command in a network namespace of its own with its loopback up, so
# it may own any loopback port and sees only its own sockets.
#   own_network.sh COMMAND [ARG...]
# As root a plain network namespace; otherwise a user namespace maps us to
# root inside it, which is enough to bring the loopback up.
set -eu
if [ "$(id -u)" -eq 0 ]; then share="unshare -n"; else share="unshare -rn"; fi
# shellcheck disable=SC2016
exec $share sh -c 'ip link set lo up && exec "$@"' own_network "$@"
