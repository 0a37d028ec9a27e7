#!/usr/bin/env bash
# The demo (scripts/demo.sh) in the private desktop, on the plain test build: the printed
# account signs in through the window, the sample laboratory arrives, the update offered is
# installed and the new program takes over, and ending it with the tray's "Quit" leaves
# nothing behind; then a Ctrl-C to the demo with --keep ends it too and keeps only the
# temporary home; a demo ended while its stand-in starts takes the stand-in with it.
#
# The last line reads "N passed, N failed". Environment as scripts/test-e2e.sh
# (MVR_E2E_BUILD, MVR_TEST_KEYS, MVR_TEST_PORT).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -z "${MVR_IN_SERVICES:-}" ]; then
  exec scripts/with-services.sh bash "$0" "$@"
fi

source tests/e2e/lib.sh
# The demo takes these from the tree it runs; so do the checks.
service=$(build_setting "$build" MVR_KEYCHAIN_SERVICE)
service=${service:-MevranoFetchwell}
identifier=$(build_setting "$build" MVR_APP_IDENTIFIER)
port=$(build_setting "$build" MVR_PLATFORM_URL)
port=${port##*:}

# The demo hands its environment to the program: the log lines the checks read.
export MVR_LOG="info,mvr_fetchwell_lib=debug" NO_COLOR=1 LANGUAGE=en LANG=C.UTF-8
# The demo in a process group of its own, as in a terminal, so that a Ctrl-C can reach it.
set -m
demo_pid=""
start_demo() {
  DEMO_OUT=$work/demo-$RANDOM.out
  bash scripts/demo.sh --build-dir "$build" "$@" > "$DEMO_OUT" 2>&1 &
  demo_pid=$!
  wait_for 30 grep -q "demo folder:" "$DEMO_OUT" || { cat "$DEMO_OUT"; return 1; }
  ROOT=$(sed -n 's/^ *demo folder: *//p' "$DEMO_OUT")
  DATA=$ROOT/.mvr
  H=${ROOT%/Mevrano}
  TMP=${H%/home}
  OUT=$TMP/program.out
}
demo_running() { [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; }
end_of_demo() {
  wait_for 30 eval '! demo_running' || return 1
  wait "$demo_pid"
  DEMO_RC=$?
  demo_pid=""
}
trap '[ -n "$demo_pid" ] && kill -- -"$demo_pid" 2>/dev/null; cleanup' EXIT

# Each distinct path the stand-in lists is in the tree with the content of one of its files
# (one path is listed twice: the clash), and nothing else is.
sample_tree_arrived() {
  local listing wrong=0 path got n_tree
  listing=$(ctl files) || return 1
  while IFS= read -r path; do
    if [ ! -f "$ROOT/$path" ]; then echo "    missing: $path"; wrong=1; continue; fi
    got=$(sha256sum "$ROOT/$path" | cut -d' ' -f1)
    awk -F'\t' -v p="$path" -v s="$got" '$1 == p && $2 == s {f=1} END {exit !f}' <<< "$listing" \
      || { echo "    wrong content: $path"; wrong=1; }
  done < <(cut -f1 <<< "$listing" | sort -u)
  n_tree=$(find "$ROOT" -path "$DATA" -prune -o -type f -print | wc -l)
  [ "$n_tree" = "$(cut -f1 <<< "$listing" | sort -u | wc -l)" ] || { echo "    $n_tree files in the tree"; wrong=1; }
  return $wrong
}
keyring_has() { [ "$(secret-tool lookup target "$1.$service" 2>/dev/null | wc -c)" -gt 0 ]; }
keyring_clear_of_demo() {
  local account
  for account in "refresh_token:$email" "password:$email" last_email; do
    ! keyring_has "$account" || { echo "    left in the keyring: $account"; return 1; }
  done
}
runtime_clear() {
  local f
  for f in "$identifier-sim" "$identifier-sim.lock" "$identifier-tray.png"; do
    [ ! -e "$XDG_RUNTIME_DIR/$f" ] || { echo "    left: $XDG_RUNTIME_DIR/$f"; return 1; }
  done
}
standin_stopped() { ! ctl ping 2>/dev/null; }
no_demo_program() { [ -z "$(programs_running_from "$TMP/app/bin/mvr-fetchwell")" ]; }

echo "# the demo: sign in with the printed account, the sample laboratory, the update, the tray's Quit"
if ! start_demo; then
  bad "the demo starts"
else
  check "the account and the demo folder are printed" \
    grep -q "e-mail: $email   password: $password" "$DEMO_OUT"
  check "the window opens" wait_for 30 main_window
  type_credentials
  check "the printed account signs in" wait_for 20 log_has "login ok per $email"
  check "the jobs of both pages arrive, with the one clash" wait_cycle_done "mirror: 9 file, 8 scaricati, 1 conflitti" 60
  check "every file kind and both partner files are in the demo folder" sample_tree_arrived
  check "both partner files are recorded" test "$(db "select count(*) from partner_outputs")" = 2
  check "the sign-in is saved in the keyring" keyring_has "refresh_token:$email"
  check "a second demo meanwhile gives up on the taken port" \
    eval 'timeout "$((30 * $(load_slack)))" bash scripts/demo.sh --build-dir "$build" > "$work/second-demo.out" 2>&1; [ $? = 1 ] && grep -q "could not listen" "$work/second-demo.out"'
  check "and leaves the first demo's keyring entries and program alone" \
    eval 'keyring_has "refresh_token:$email" && [ -n "$(programs_running_from "$TMP/app/bin/mvr-fetchwell")" ]'
  check "the update offer passes the demo key's signature" \
    wait_for 40 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  sleep 1
  shot "demo-signed-in"
  first=$(programs_running_from "$TMP/app/bin/mvr-fetchwell")
  log_mark
  tray_pick_from_end 3  # "Update app"
  check "the update installs and the new program restores the session in the demo's home" \
    wait_for 30 log_has_since "sessione ripristinata per $email"
  check "the demo waits for the new program" eval 'demo_running && [ "$(programs_running_from "$TMP/app/bin/mvr-fetchwell")" != "$first" ]'
  wait_for 20 tray_icon
  sleep 1
  tray_pick_from_end 1  # "Quit"
  check "the tray's Quit ends the demo with exit code 0" eval 'end_of_demo && [ "$DEMO_RC" = 0 ]'
  check "the temporary home is deleted" test ! -e "$TMP"
  check "the stand-in is stopped" standin_stopped
  check "the demo's keyring entries are removed" keyring_clear_of_demo
  check "no guard, socket or icon file is left in the runtime folder" runtime_clear
fi

echo "# the demo with --keep, ended by Ctrl-C"
if ! start_demo --keep; then
  bad "the demo starts"
else
  wait_for 30 page_ready
  kill -INT -- -"$demo_pid"
  check "Ctrl-C ends the demo" end_of_demo
  check "the program is ended" no_demo_program
  check "the temporary home is kept" test -d "$DATA"
  check "the stand-in is stopped" standin_stopped
  check "no guard, socket or icon file is left in the runtime folder" runtime_clear
  rm -rf "$TMP"
fi

echo "# the demo ended while its stand-in starts"
standin_bin=$(cd "$build" && pwd -P)/tests/e2e/mvr-e2e-backend
bash scripts/demo.sh --build-dir "$build" > "$work/early-demo.out" 2>&1 &
early=$!
if ! wait_for 30 eval '[ -n "$(programs_running_from "$standin_bin")" ]'; then
  bad "the demo starts its stand-in"
else
  kill -TERM "$early"
  wait "$early"
  check "the stand-in goes with the demo" wait_for 10 eval '[ -z "$(programs_running_from "$standin_bin")" ]'
  check "its port is free for the next demo" standin_stopped
fi
kill $(programs_running_from "$standin_bin") 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
