#!/bin/sh
# Runs a test program against a chosen credential-store setting, with a fresh
# HOME and no DISPLAY (so no keyring prompt can ever open and block):
#   keyring  a private session bus with gnome-keyring's Secret Service, unlocked
#   nologin  the same Secret Service with no login collection (never unlocked)
#   none     a private session bus on which no Secret Service exists
#   nobus    no session bus at all
# usage: with_secret_service.sh MODE PROGRAM [ARGS...]
set -eu

if [ "${1:-}" = "--inside-bus" ]; then
    shift
    mode=$1
    shift
    if [ "$mode" = keyring ] || [ "$mode" = nologin ]; then
        if [ "$mode" = keyring ]; then unlock=--unlock; else unlock=; fi
        printf pw | gnome-keyring-daemon --foreground $unlock --components=secrets \
            >"$RAVO_TEST_WORK/keyring.log" 2>&1 &
        keyring_pid=$!
        trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
            tries=$((tries + 1))
            if [ "$tries" -gt 100 ] || ! kill -0 "$keyring_pid" 2>/dev/null; then
                echo "gnome-keyring-daemon did not take org.freedesktop.secrets" >&2
                cat "$RAVO_TEST_WORK/keyring.log" >&2
                exit 1
            fi
            sleep 0.1
        done
    fi
    status=0
    "$@" || status=$?
    exit "$status"
fi

mode=$1
shift
case "$mode" in keyring | nologin | none | nobus) ;; *) echo "unknown mode: $mode" >&2; exit 2 ;; esac

work=$(mktemp -d /tmp/ravo-secret-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

. "$(dirname "$0")/../support/private_bus.sh"
write_private_bus_config "$work"

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_CACHE_HOME="$work/home/.cache" RAVO_TEST_WORK="$work"

status=0
if [ "$mode" = nobus ]; then
    "$@" || status=$?
else
    dbus-run-session --config-file="$work/session.conf" -- sh "$0" --inside-bus "$mode" "$@" || status=$?
fi
exit "$status"
