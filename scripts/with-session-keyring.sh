#!/usr/bin/env bash
# Runs a command (the program) where it can keep secrets. With a session bus that answers, the
# command runs as it is, with that session's keyring. Without one (a server, a container, a
# login without a desktop), it runs on a private session bus of its own with a Secret Service
# daemon that holds one keyring in the program's data folder, unlocked for that session.
#
# In either case this script stays the command's parent: SIGTERM, SIGINT and SIGHUP to it (kill
# PID, a service manager, Ctrl-C, a terminal closing) are passed on to the command (SIGHUP as
# SIGTERM), which stops in its own way; this script waits for that, ends the bus and the daemon it
# started, and exits with the command's status. A command killed by a signal (kill -9, a crash)
# would end without a word of its own, so this script says so on standard error and exits with
# 128 + the signal's number, as a shell does.
#
# That keyring has an empty password, so it is protected only by the permissions of the data
# folder, as a desktop keyring without a login password is; this script says so in one line on
# standard error when it starts one.
#
# Usage: with-session-keyring.sh COMMAND [ARGUMENT...]
# Settings: KEYRING_START_SECONDS (how long to wait for the daemon; 10).
set -euo pipefail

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

# The processes of the given sessions that still run (an ended one that nobody has reaped yet
# does not), read from /proc without starting a program per process.
session_members() {
  local stat line fields sid
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # After "pid (name) ": state, parent, group, session; the name may hold anything.
    read -r -a fields <<<"${line##*) }"
    [ "${#fields[@]}" -ge 4 ] || continue
    case "${fields[0]}" in Z | X) continue ;; esac
    for sid in "$@"; do
      if [ "${fields[3]}" = "$sid" ]; then
        stat="${stat#/proc/}"
        echo "${stat%/stat}"
      fi
    done
  done
}

# Ends every process of the given sessions (the bus daemon leads its own; the keyring daemon runs
# in the one it was started in): SIGTERM, SIGKILL to what still runs 5 s later. Returns once none
# runs.
end_sessions() {
  local left i
  for ((i = 0; i < 60; i++)); do
    left="$(session_members "$@")"
    [ -n "$left" ] || return 0
    # shellcheck disable=SC2086  # one process id per word
    kill -s "$([ "$i" -lt 50 ] && echo TERM || echo KILL)" $left 2>/dev/null || true
    sleep 0.1
  done
}

# A stop asked for before the command runs ends the start; once it runs, the command gets it.
program=""
stop_signal=""
signalled=0
pass_on() {
  signalled=1
  stop_signal="${stop_signal:-$1}"
  [ -z "$program" ] || kill -s "$1" "$program" 2>/dev/null || true
}
trap 'pass_on TERM' TERM HUP
trap 'pass_on INT' INT

# Runs the command to its end and exits with its status.
run_command() {
  if [ -n "$stop_signal" ]; then exit $((128 + $(kill -l "$stop_signal"))); fi
  # In the background, but as it would run in the foreground: with this script's standard input
  # (not the empty one a background command gets) and SIGINT not ignored.
  (
    trap - INT
    exec "$@"
  ) <&0 &
  program=$!
  [ -z "$stop_signal" ] || kill -s "$stop_signal" "$program" 2>/dev/null || true
  # A signal cuts a wait short (a status above 128 with `signalled` set) and is passed on; the
  # command's own end is waited for again. A status already taken reads as 127 on a second wait.
  local status="" code
  while true; do
    signalled=0
    code=0
    wait "$program" 2>/dev/null || code=$?
    if [ "$code" -eq 127 ] && [ -n "$status" ]; then break; fi
    status=$code
    if [ "$signalled" = 0 ] || [ "$code" -le 128 ]; then break; fi
  done
  # Above 128 is how the shell tells a command killed by a signal.
  if [ "$status" -gt 128 ] && [ "$status" -le 192 ]; then
    say_killed "${1##*/}" "$((status - 128))"
  fi
  exit "$status"
}

say_killed() {
  echo "$1 was killed by signal $2 ($(kill -l "$2" 2>/dev/null || echo unknown))" >&2
}

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }
if bus_answers; then run_command "$@"; fi
for tool in dbus-daemon dbus-send gnome-keyring-daemon setsid; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    say "no session bus answers and $tool is missing (scripts/install-deps.sh installs it);" \
      "signing in and storing credentials will fail."
    run_command "$@"
  fi
done
if ! folder="$(data_folder)"; then
  say "no session bus answers and neither XDG_DATA_HOME nor HOME names a data folder for a" \
    "keyring; signing in and storing credentials will fail."
  run_command "$@"
fi
keyring_home="$folder/keyring"

# What this script started, ended on every way out.
bus_session=""
keyring_session=""
daemon_runtime=""
finish() {
  set +e
  local sessions=()
  [ -z "$keyring_session" ] || sessions+=("$keyring_session")
  [ -z "$bus_session" ] || sessions+=("$bus_session")
  [ ${#sessions[@]} -eq 0 ] || end_sessions "${sessions[@]}"
  [ -z "$daemon_runtime" ] || rm -rf "$daemon_runtime"
}
trap finish EXIT

unset DBUS_SESSION_BUS_ADDRESS
# The daemon forks into a session of its own and says where it listens and which process it is.
bus_said="$(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null)" || bus_said=""
bus_address="$(sed -n 1p <<<"$bus_said")"
bus_session="$(sed -n 2p <<<"$bus_said")"
if [ -z "$bus_address" ] || [ -z "$bus_session" ]; then
  say "no session bus answers and a private one could not be started; signing in and storing" \
    "credentials will fail."
else
  export DBUS_SESSION_BUS_ADDRESS="$bus_address"
  # The daemon's control files, apart from those of any other daemon of this user.
  daemon_runtime="$(mktemp -d "${TMPDIR:-/tmp}/vexora-keyring.XXXXXX")"
  (umask 077 && mkdir -p "$keyring_home")
  chmod 700 "$keyring_home"
  # An empty password, given on its input, creates the keyring on the first start and unlocks it
  # on every later one; no prompt is needed. Its own session keeps a Ctrl-C for the program away
  # from it and tells at the end which processes are the daemon's.
  printf '\n' | XDG_DATA_HOME="$keyring_home" XDG_RUNTIME_DIR="$daemon_runtime" \
    setsid gnome-keyring-daemon --unlock --components=secrets >/dev/null \
    2>"$keyring_home/daemon.log" &
  keyring_session=$!
  started=0
  wait "$keyring_session" && started=1 || true
  if [ "$started" = 1 ]; then
    # The daemon takes its name on the bus a moment after it returns; a client that came first
    # would have the bus start another daemon, one that knows nothing of this keyring.
    limit=$((${KEYRING_START_SECONDS:-10} * 10))
    for ((i = 0; i < limit; i++)); do
      secrets_owned && break
      [ -z "$stop_signal" ] || break
      sleep 0.1
    done
  fi
  if [ -n "$stop_signal" ]; then
    :  # stopped during the start: nothing to tell
  elif secrets_owned; then
    say "no session bus answers, so secrets are kept in a keyring of this program's own in" \
      "$keyring_home; it has no password and is protected only by the permissions of that" \
      "folder, as a desktop keyring without a login password is."
  else
    say "no session bus answers and the keyring daemon did not start (see" \
      "$keyring_home/daemon.log); signing in and storing credentials will fail."
  fi
fi

run_command "$@"
