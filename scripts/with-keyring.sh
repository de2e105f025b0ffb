#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked
# gnome-keyring (Secret Service), so that tests reach the real secret store.
# The keyring lives in a throw-away home folder.
set -eu
if [ "${ZARVO_IN_KEYRING_SESSION:-}" != 1 ]; then
  export ZARVO_IN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-keyring-XXXXXX")
# The daemon ends with the session bus; only the folder needs removing.
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
# The login keyring is created (with a throw-away password) and unlocked.
# Its output goes to a file: a pipe that closes early would kill the daemon
# (SIGPIPE) while it writes the keyring.
printf 'zarvo-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >"$home/daemon.env" 2>/dev/null
. "$home/daemon.env"
export GNOME_KEYRING_CONTROL
# The daemon claims its bus name and writes the new keyring after answering.
# Wait (at most 10 s) until the keyring is the default collection, asking
# only once the name has an owner: a call to an unowned name would start a
# second, locked daemon through bus activation.
default_is_login() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' &&
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q 'collection/login'
}
tries=0
until default_is_login; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ]; then
    echo "with-keyring: the login keyring did not appear" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
