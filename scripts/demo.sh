#!/usr/bin/env bash
# Tries the program without a platform account. Sets up the machine, builds a demo tree
# (build-demo: its own application identifier and keyring service, the backend stand-in's
# address, CA and update key built in), starts the stand-in on 127.0.0.1 with a sample
# laboratory (tests/e2e/sample-lab.json, and an update offer) and the program on this desktop
# with a temporary home, so that nothing is written into your own ~/Mevrano or settings.
#
# When the program ends (the tray's "Quit", or Ctrl-C here) the stand-in is stopped, the
# demo's keyring entries are removed and the temporary home is deleted.
#
#   scripts/demo.sh [--keep] [--build-dir DIR]
#     --keep           keep the temporary home (the demo folder, settings and logs)
#     --build-dir DIR  use a tree already built with the stand-in (mvr-fetchwell and
#                      mvr-e2e-backend) and a 127.0.0.1 address, instead of building build-demo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

keep=""
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --build-dir) build=$(cd "${2:?--build-dir needs a folder}" && pwd); shift ;;
    *) echo "usage: scripts/demo.sh [--keep] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
cd "$root"

identifier=com.mevrano.fetchwell.demo
if [ -z "$build" ]; then
  bash scripts/install-deps.sh
  build=build-demo
  bash scripts/make-test-keys.sh "$root/$build/keys"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVR_BUILD_BENCH=OFF \
    -DMVR_PLATFORM_URL=https://127.0.0.1:47480 \
    -DMVR_APP_IDENTIFIER=$identifier \
    -DMVR_KEYCHAIN_SERVICE=MevranoFetchwellDemo \
    -DMVR_UPDATE_PUBKEY="$(base64 -w0 "$root/$build/keys/update.pub")" \
    -DMVR_EXTRA_ROOT_CA="$root/$build/keys/ca.pem" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target mvr-fetchwell mvr-e2e-backend
fi
build=$(cd "$build" && pwd)

source "$root/tests/e2e/shared.sh"
# The tree's own settings decide the stand-in's port, keys and the keyring entries to remove.
url=$(build_setting "$build" MVR_PLATFORM_URL)
identifier=$(build_setting "$build" MVR_APP_IDENTIFIER)
service=$(build_setting "$build" MVR_KEYCHAIN_SERVICE)
service=${service:-MevranoFetchwell}
ca=$(build_setting "$build" MVR_EXTRA_ROOT_CA)
port=${url#https://127.0.0.1:}
keys=$(dirname "${ca:-.}")
program=$build/src/shell/mvr-fetchwell
backend_bin=$build/tests/e2e/mvr-e2e-backend
if ! [[ $port =~ ^[0-9]+$ ]] || [ ! -f "$keys/server.key" ] || [ ! -f "$keys/update.key" ]; then
  echo "demo: $build is not built for the stand-in (an https://127.0.0.1:<port> address and a CA beside its keys)" >&2
  exit 1
fi
for f in "$program" "$backend_bin"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build it first" >&2; exit 1; }
done
# On the real desktop, an installed program's identifier or keyring service would hand the
# demo over to it or let the demo's clean-up remove its saved sign-in.
if [ -z "${MVR_IN_SERVICES:-}" ] && { [ "$identifier" = com.mevrano.fetchwell ] || [ "$service" = MevranoFetchwell ]; }; then
  echo "demo: $build shares its identifier or keyring service with an installed program; use the demo build" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mvr-demo.XXXXXX")
home=$tmp/home
work=$tmp/standin
installed=$tmp/app/bin/mvr-fetchwell
runtime=${XDG_RUNTIME_DIR:-/tmp/mvr-runtime-$(id -u)}
mkdir -p "$home" "$work" "$(dirname "$installed")"

# The running demo programs: the one started here, or the version an update started in its place.
demo_programs() { programs_running_from "$installed"; }
stop_programs() {
  local pids
  pids=$(demo_programs)
  [ -n "$pids" ] || return 0
  kill $pids 2>/dev/null || true
  for _ in $(seq 1 50); do [ -z "$(demo_programs)" ] && return 0; sleep 0.1; done
  pids=$(demo_programs)
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  stop_programs
  stop_backend
  if command -v secret-tool >/dev/null; then
    for account in "refresh_token:$email" "password:$email" last_email; do
      secret-tool clear target "$account.$service" 2>/dev/null || true
    done
  fi
  rm -f "$runtime/$identifier-sim" "$runtime/$identifier-sim.lock" "$runtime/$identifier-tray.png" \
    "${TMPDIR:-/tmp}/$identifier-tray.png"
  if [ -n "$keep" ]; then
    echo "demo: kept $tmp"
  else
    rm -rf "$tmp"
  fi
  echo "demo: ended, the stand-in stopped and the demo's keyring entries removed"
}
# The stand-in's port is the demo's own: until it is bound, another demo may be running,
# whose program, keyring entries and runtime files are not this one's to remove. The stand-in
# this demo starts is stopped however the demo ends, also while it is starting: until
# start_backend has kept its id (or dropped it, having stopped it), the id is $!.
early_cleanup() {
  trap '' INT TERM HUP
  trap - EXIT
  [ "${backend_pid-unset}" != unset ] || backend_pid=${!:-}
  stop_backend
  rm -rf "$tmp"
}
unset backend_pid
trap early_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
if ! start_backend --lab "$root/tests/e2e/sample-lab.json"; then
  echo "demo: the stand-in could not listen on 127.0.0.1:$port (is another demo running?)" >&2
  exit 1
fi
trap cleanup EXIT
# The program runs from a copy (without debug data, so the package stays small), which the
# update offered replaces; the update installs the same program again, signed with the demo key.
objcopy --strip-debug "$program" "$installed"
# The copy's folder carries the mark of the program's own folder, as an install does: the update
# replaces no other folder. The package carries it too, for the folder it installs.
mark_name=$(sed -n 's/.*kInstallMarkName = "\(.*\)";/\1/p' "$build/generated/build_settings.h")
mark_line=$(sed -n 's/.*kInstallMarkLine = "\(.*\)";/\1/p' "$build/generated/build_settings.h")
[ -n "$mark_name" ] || { echo "demo: $build names no mark of the program's folder" >&2; exit 1; }
printf '%s\n' "$mark_line" > "$tmp/app/$mark_name"
tar -C "$tmp/app" -czf "$work/update/package.tar.gz" bin "$mark_name"
sign_update_package "$work/update/package.tar.gz" 0.3.0
ctl "update?version=0.3.0" >/dev/null

cat <<EOF
Mevrano Fetchwell demo, against a stand-in of the platform at https://127.0.0.1:$port
  sign in with   e-mail: $email   password: $password
  demo folder:   $home/Mevrano
  program log:   $home/Mevrano/.mvr/logs
End it with the tray's "Quit" or Ctrl-C here.
EOF

# GSettings (the file chooser's state) would go to the user's own dconf database.
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state \
  GSETTINGS_BACKEND=memory SSL_CERT_FILE=$keys/ca.pem no_proxy=127.0.0.1,localhost${no_proxy:+,$no_proxy} \
  NO_PROXY=127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY} \
  "$installed" > "$tmp/program.out" 2>&1 &
wait $! || true
# An installed update ends the program after starting the new version: wait for that one too.
while [ -n "$(demo_programs)" ]; do sleep 0.5; done
