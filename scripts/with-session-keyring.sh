#!/usr/bin/env bash
# Runs a command (the program) where it can keep secrets. With a session bus that answers, the
# command runs as it is, with that session's keyring. Without one (a server, a container, a
# login without a desktop), it runs inside a private session bus of its own (dbus-run-session)
# with a Secret Service daemon that holds one keyring in the program's data folder, unlocked for
# that session; the bus and the daemon end with the command.
#
# That keyring has an empty password, so it is protected only by the permissions of the data
# folder, as a desktop keyring without a login password is; this script says so in one line on
# standard error when it starts one.
#
# Usage: with-session-keyring.sh COMMAND [ARGUMENT...]
# Settings: KEYRING_START_SECONDS (how long to wait for the daemon; 10).
set -euo pipefail

readonly kInside="--inside-private-session-bus"

say() { echo "vexora-studio: $*" >&2; }

bus_answers() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  command -v dbus-send >/dev/null 2>&1 || return 0  # nothing to ask with: take it as it is
  timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# The program's data folder: XDG_DATA_HOME when it is an absolute path, else ~/.local/share; then
# the application's identifier.
data_folder() {
  local base="${XDG_DATA_HOME:-}"
  if [ "${base#/}" = "$base" ]; then
    [ -n "${HOME:-}" ] || return 1
    base="$HOME/.local/share"
  fi
  echo "$base/com.vexora.studio"
}

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}

if [ "${1:-}" = "$kInside" ]; then
  keyring_home="$2"
  shift 2
  # The daemon's control files, apart from those of any other daemon of this user.
  daemon_runtime="$(mktemp -d "${TMPDIR:-/tmp}/vexora-keyring.XXXXXX")"
  trap 'rm -rf "$daemon_runtime"' EXIT
  (umask 077 && mkdir -p "$keyring_home")
  chmod 700 "$keyring_home"
  # An empty password, given on its input, creates the keyring on the first start and unlocks it
  # on every later one; no prompt is needed. The daemon leaves with the bus.
  if printf '\n' | XDG_DATA_HOME="$keyring_home" XDG_RUNTIME_DIR="$daemon_runtime" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$keyring_home/daemon.log"; then
    # The daemon takes its name on the bus a moment after it returns; a client that came first
    # would have the bus start another daemon, one that knows nothing of this keyring.
    limit=$(( ${KEYRING_START_SECONDS:-10} * 10 ))
    for ((i = 0; i < limit; i++)); do
      secrets_owned && break
      sleep 0.1
    done
  fi
  if secrets_owned; then
    say "no session bus answers, so secrets are kept in a keyring of this program's own in" \
      "$keyring_home; it has no password and is protected only by the permissions of that" \
      "folder, as a desktop keyring without a login password is."
  else
    say "no session bus answers and the keyring daemon did not start (see" \
      "$keyring_home/daemon.log); signing in and storing credentials will fail."
  fi
  # Not exec'd: the daemon's control folder is removed once the command ends.
  set +e
  "$@"
  exit $?
fi

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }
if bus_answers; then exec "$@"; fi
if ! command -v dbus-run-session >/dev/null 2>&1 ||
  ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  say "no session bus answers and dbus-run-session or gnome-keyring-daemon is missing" \
    "(scripts/install-deps.sh installs them); signing in and storing credentials will fail."
  exec "$@"
fi
if ! folder="$(data_folder)"; then
  say "no session bus answers and neither XDG_DATA_HOME nor HOME names a data folder for a" \
    "keyring; signing in and storing credentials will fail."
  exec "$@"
fi
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- bash "$0" "$kInside" "$folder/keyring" "$@"
