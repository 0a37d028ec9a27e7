#!/usr/bin/env bash
# Runs a command with a private desktop around it: an X display (Xvfb), a D-Bus session,
# an unlocked Secret Service keyring, a notification service and a tray host.
# Every service is started here and stopped by its process id when the command ends.
set -u
if [ -z "${MVR_IN_SERVICES:-}" ]; then
  export MVR_IN_SERVICES=1
  exec dbus-run-session -- "$0" "$@"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT

export MVR_TEST_RUNTIME=$(mktemp -d)
export XDG_RUNTIME_DIR=$MVR_TEST_RUNTIME
chmod 700 "$XDG_RUNTIME_DIR"

# X display
for n in $(seq 90 140); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
  Xvfb :$n -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:$n
  break
done
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Secret Service: a fresh login keyring, unlocked
export HOME_KEYRING_DIR=$MVR_TEST_RUNTIME/keyrings
mkdir -p "$MVR_TEST_RUNTIME/share"
export XDG_DATA_HOME=$MVR_TEST_RUNTIME/share
eval "$(printf 'mvr-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
# The daemon leaves the process that started it. Its id is asked of this session's bus, the
# owner of the service there: other runs on the machine start daemons of their own at any
# moment, and the newest one need not be ours. The tests start once it serves.
kr_pid=""
for _ in $(seq 1 300); do
  kr_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '{print $2}')
  [ -n "$kr_pid" ] && break
  sleep 0.1
done
[ -n "$kr_pid" ] && pids+=($kr_pid)
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"

# Notifications and a tray host
dunst >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
pids+=($!)

"$@"
rc=$?
exit $rc
