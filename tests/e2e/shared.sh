# Shell helpers shared by the end-to-end scripts and scripts/demo.sh: the backend stand-in
# (its one account, starting and stopping it, its control switches, signing an update
# package for it), a tree's build settings and finding the program's processes. The caller sets backend_bin, keys
# (the folder of ca.pem, server.pem, server.key and update.key), port and work (a folder for
# the stand-in's output and update files).

email=tecnico@lab1.example
password=Segreto-2026
backend_pid=""

ctl() { curl -fsS --noproxy '*' --cacert "$keys/ca.pem" "https://127.0.0.1:$port/__control/$1"; }

# The machine's load over its processors, rounded up, plus one: the bound of a wait is a
# guard against a hang, not a figure, and a machine with other builds beside the run gives
# each process a share of a processor, so the guard stretches by that many times. A passing
# run never waits it out, so a long guard costs only a failing run.
load_slack() { awk -v n="$(nproc)" '{ s = $1 / n; print 1 + (s > int(s) ? int(s) + 1 : int(s)) }' /proc/loadavg; }

# wait_for SECONDS command...: true as soon as the command succeeds; SECONDS is a guard and
# is stretched by load_slack.
wait_for() {
  local limit=$1; shift
  wait_within "$((limit * $(load_slack)))" "$@"
}

# wait_within SECONDS command...: the same with the bound as it stands, for a time the
# program promises (a start within its bound).
wait_within() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  "$@" >/dev/null 2>&1
}

# start_backend [option...]: the stand-in on 127.0.0.1:$port, serving updates from
# $work/update. Ready once it has bound the port itself (another server there does not count).
start_backend() {
  mkdir -p "$work/update"
  "$backend_bin" --cert "$keys/server.pem" --key "$keys/server.key" --port "$port" --update-dir "$work/update" "$@" \
    > "$work/backend.out" 2>&1 &
  backend_pid=$!
  # It listens, or it ends (its port taken): a stand-in that has ended is not waited for.
  wait_for 10 eval 'grep -q "in ascolto su" "$work/backend.out" || ! kill -0 "$backend_pid"'
  if ! grep -q "in ascolto su" "$work/backend.out" || ! wait_for 10 ctl ping; then
    cat "$work/backend.out"
    kill "$backend_pid" 2>/dev/null
    backend_pid=""
    return 1
  fi
}

stop_backend() {
  [ -n "$backend_pid" ] || return 0
  kill "$backend_pid" 2>/dev/null || true
  wait "$backend_pid" 2>/dev/null || true
  backend_pid=""
}

# sign_update_package FILE VERSION: FILE.minisig with the update key, as a release is signed.
sign_update_package() {
  rm -f "$1.minisig"
  minisign -S -s "$keys/update.key" -m "$1" -x "$1.minisig" -t "mvr-fetchwell $2" >/dev/null 2>&1 </dev/null
}

# The running processes' executables, a line "/proc/ID/exe TARGET" each, read by one process:
# a readlink for each process forks hundreds of times, which took a minute on a loaded
# machine, past the bounds that the update scenarios kill within.
process_executables() { find /proc/[0-9]*/exe -maxdepth 0 -printf '%p %l\n' 2>/dev/null; }

# programs_running_from PATH: the ids of the processes running the executable at PATH (the
# system names a running file with every link resolved, the installed folder's link too).
programs_running_from() {
  local e x want
  want=$(readlink -m -- "$1")
  while read -r e x; do
    [ "$x" = "$want" ] && { e=${e#/proc/}; echo "${e%/exe}"; }
  done < <(process_executables)
  return 0
}

# other_version_folders LINK: the version folders beside the installed folder's LINK
# (".<name>.v-*") that it does not name.
other_version_folders() {
  local d current
  current=$(readlink -- "$1" 2>/dev/null) || current=""
  for d in "${1%/*}/.${1##*/}.v-"*; do
    [ -d "$d" ] && [ "${d##*/}" != "$current" ] && echo "$d"
  done
  return 0
}

# programs_running_under FOLDER NAME: the ids of the processes whose executable lies below
# FOLDER (also one removed since) and is named NAME.
programs_running_under() {
  local e x
  while read -r e x; do
    x=${x% (deleted)}
    case $x in "$1"/*/"$2") e=${e#/proc/}; echo "${e%/exe}" ;; esac
  done < <(process_executables)
  return 0
}

# build_setting TREE NAME: a build setting (CMake cache variable) of a configured tree.
build_setting() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
