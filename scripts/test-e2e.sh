#!/usr/bin/env bash
# End-to-end run of the real program against the backend stand-in, through its outside only:
# the window (real keyboard input with xdotool), the tray (a click on the XEmbed icon and the
# menu), deep links by a second launch, the files under the root folder, synced.db (sqlite3),
# config.json and the log. Fault runs: broken downloads, a stalled transfer, a full disk, a
# read-only root folder, a kill during a download and two cycles at once. Installing with
# cmake --install, and a release made by scripts/package.sh installed by the self-update.
#
# Screenshots of every step go to artifacts/e2e/. The last line reads "N passed, N failed";
# the exit status is non-zero when a check failed.
#
# Environment: MVR_E2E_BUILD (default build-test/plain), MVR_TEST_KEYS (default
# build-test/keys), MVR_E2E_ONLY (space-separated scenario names to run, default all).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -z "${MVR_IN_SERVICES:-}" ]; then
  exec scripts/with-services.sh bash "$0" "$@"
fi

source tests/e2e/lib.sh

# --- scenarios ---------------------------------------------------------------------------

scenario_new_user() {
  echo "# a new user: sign-in, first sync, deep link, close to tray, quit, restore"
  ctl reset >/dev/null
  new_home
  touch "$H/.mark"
  start_app
  check "the window appears" wait_for 30 main_window
  check "the page runs in the window" wait_for 30 page_ready
  local ready_ms=$(( ($(date +%s%N) - START_NS) / 1000000 ))
  echo "     (start to page: ${ready_ms} ms)"
  sleep 1.5
  shot "sign-in-view"
  local w
  w=$(main_window)
  type_credentials
  check "the sign-in reaches the backend and succeeds" wait_for 20 log_has "login ok per $email"
  check "the first cycle ends with every file" wait_cycle_done "mirror: 6 file, 6 scaricati, 0 conflitti" 60
  sleep 2
  shot "job-table"
  check "the files land under the root folder with their rows in synced.db" tree_matches_backend
  check "the partner output is recorded" test "$(db "select count(*) from partner_outputs where filename='referto-partner.pdf'")" = 1
  check "nothing is written outside the root and data folders" nothing_outside_root
  check "started from its build tree, it writes no start-with-session entry and no mvr link handler" \
    eval '[ ! -e "$H/.config/autostart" ] && [ ! -e "$H/.local/share/applications" ] && ! grep -qs mvr "$H/.config/mimeapps.list"'

  local before
  before=$(mirror_lines)
  check "a second launch with a deep link ends at once with code 0" second_launch "mvr://force-sync/AB12C?tenant=lab1"
  check "the running program logs the link" wait_for 10 log_has "deep link: force-sync codice=AB12C"
  check "the link's cycle runs without downloading again" wait_for 30 eval '[ "$(mirror_lines)" -gt "$before" ]'
  check "no file was fetched twice" test "$(ctl downloads?file=arcata-superiore.stl)" = 1
  shot "after-deep-link"

  local before_hint
  before_hint=$(notifications_seen)
  "$xclose" "$w"
  check "closing the window hides it" wait_for 10 window_hidden "$w"
  check "the program keeps running" app_running
  check "the hint is marked shown in config.json" wait_for 10 grep -q '"tray_hint_shown": *true' "$DATA/config.json"
  sleep 0.5
  shot "closed-to-tray-hint"
  local shown
  shown=$(notifications_seen)
  check "the close-to-tray hint is shown" test "$shown" -gt "$before_hint"
  tray_pick_from_end 7  # "Show window"
  check "the tray's first item shows the window again" wait_window_mapped 10 "$w"
  "$xclose" "$w"
  check "closing again hides it" wait_for 10 window_hidden "$w"
  sleep 1
  check "the hint is not shown a second time" test "$(notifications_seen)" = "$shown"

  check "the tray's Quit ends the program with exit code 0" quit_by_tray
  shot "after-quit"

  log_mark
  start_app
  check "the next start restores the session without typing" wait_for 30 log_has_since "sessione ripristinata per $email"
  check "the restored window shows again" wait_for 30 main_window
  check "its cycle finds everything in place" wait_cycle_done_since "mirror: 6 file, 0 scaricati, 0 conflitti" 40
  sleep 1.5
  shot "restored-session"
  check "no clash and no lost row after restart" tree_matches_backend
  check "no file was fetched again after restart" test "$(ctl downloads?file=scansione.ply)" = 1
  quit_by_tray >/dev/null || kill_app
}

# The view that the tray menu makes ahead of a show loads the page while the window is hidden:
# its page syncs only once it is shown, so a paused agent that nobody looks at stays off the
# network.
scenario_tray_menu() {
  echo "# the tray menu opened and closed runs no cycle, paused or not; Show runs one"
  ctl reset >/dev/null
  new_home
  start_signed_in
  check "the window shows the main view" wait_for 40 log_has "comando dalla pagina: is_polling_paused"
  local w
  w=$(main_window)
  "$xclose" "$w"
  check "closing the window hides it" wait_for 10 window_hidden "$w"
  check "the cycles of the start end" wait_for 60 cycles_ended
  local before
  before=$(sync_requests)
  log_mark
  tray_pick_from_end 5  # "Pause sync"
  check "the tray pauses polling" wait_for 10 log_has_since "polling sospeso"
  check "the menu's view shows the main view to nobody" wait_for 30 eval '[ "$(page_calls_since is_polling_paused)" -ge 1 ]'
  check "and asks for no cycle" test "$(page_calls_since poll_now)" = 0
  check "the menu's view goes" wait_for 60 log_has_since "vista web chiusa con la finestra"

  log_mark
  check "the tray menu opens and closes" tray_open_and_close
  check "its view shows the main view to nobody" wait_for 30 eval '[ "$(page_calls_since is_polling_paused)" -ge 1 ]'
  check "and asks for no cycle" test "$(page_calls_since poll_now)" = 0
  check "nothing reached the backend" test "$(sync_requests)" = "$before"

  tray_pick_from_end 7  # "Show window"
  check "Show shows the window" wait_window_mapped 10 "$w"
  check "and runs one cycle" wait_for 30 eval '[ "$(page_calls_since poll_now)" -ge 1 ] && cycles_ended && [ "$(sync_requests)" -gt "$before" ]'
  check "only one, while paused" test "$(page_calls_since poll_now)" = 1
  shot "tray-menu-show"
}

scenario_broken_downloads() {
  echo "# broken downloads: reset, truncated, corrupt, 404, a 500 that recovers"
  ctl reset >/dev/null
  ctl "fault?file=arcata-superiore.stl&mode=reset" >/dev/null
  ctl "fault?file=arcata-inferiore.stl&mode=size" >/dev/null
  ctl "fault?file=prescrizione.pdf&mode=digest" >/dev/null
  ctl "fault?file=foto-colore.jpg&mode=404" >/dev/null
  ctl "fault?file=scansione.ply&mode=500&times=1" >/dev/null
  new_home "$work/root-broken"
  mkdir -p "$ROOT"
  start_signed_in
  check "the cycle ends and counts only the good files" wait_cycle_done "mirror: 6 file, 2 scaricati, 0 conflitti" 60
  check "a reset connection is retried three times and reported" \
    eval 'log_has "download arcata-superiore.stl fallito (tentativo 2)" && log_has "file arcata-superiore.stl (id="'
  check "a short body is refused with the size message" log_has "dimensione inattesa per arcata-inferiore.stl"
  check "a corrupt body is refused with the digest message" log_has "sha256 mismatch per prescrizione.pdf"
  check "a 404 is reported with its status" log_has "download HTTP 404 Not Found per foto-colore.jpg"
  check "a 500 on the first attempt recovers on the second" \
    eval 'log_has "download scansione.ply fallito (tentativo 1)" && [ -f "$ROOT/Lab1/2026/12/CD34E/scansione.ply" ]'
  check "no partial or corrupt file is left" no_partial_files
  check "no row for a file that is not there" rows_for_missing_files
  shot "broken-downloads"
  ctl reset >/dev/null
  second_launch "mvr://force-sync/" >/dev/null
  check "with the faults gone the next cycle fetches the rest" wait_cycle_done "mirror: 6 file, 4 scaricati, 0 conflitti" 40
  check "the tree and the rows are complete, with no clash" tree_matches_backend
  check "nothing is written in the home outside the data folder" nothing_outside_root
  kill_app
}

scenario_clash() {
  echo "# a file of the user's own at a destination: reported once, never overwritten"
  ctl reset >/dev/null
  new_home "$work/root-clash"
  local mine=$ROOT/Lab1/2026/12/AB12C/prescrizione.pdf
  mkdir -p "$(dirname "$mine")"
  printf 'la mia versione\n' > "$mine"
  start_signed_in
  check "the first cycle counts one clash" wait_cycle_done "mirror: 6 file, 5 scaricati, 1 conflitti" 60
  check "the clash is logged with its path" log_has "filename_collision_with_content_mismatch file_id=a0000000-0000-4000-8000-000000000003 path=$mine"
  check "the user's file is kept" grep -qx 'la mia versione' "$mine"
  check "the clash is recorded" test "$(db "select outcome from synced_files where file_id='a0000000-0000-4000-8000-000000000003'")" = conflict
  sleep 1.5
  shot "clash-reported"
  log_mark
  second_launch "mvr://force-sync/" >/dev/null
  check "a later cycle does not report it again" wait_cycle_done_since "mirror: 6 file, 0 scaricati, 0 conflitti" 30
  check "and still leaves the user's file alone" grep -qx 'la mia versione' "$mine"
  kill_app
}

scenario_unsafe_paths() {
  echo "# paths that would leave the root folder"
  ctl reset >/dev/null
  ctl "add?name=fuga-1.stl&path=../fuga-1.stl" >/dev/null
  ctl "add?name=fuga-2.stl&path=Lab1/../../fuga-2.stl" >/dev/null
  ctl "add?name=fuga-3.stl&path=$work/fuga-3.stl" >/dev/null
  new_home "$work/root-unsafe"
  mkdir -p "$ROOT"
  start_signed_in
  check "the cycle ends with the safe files" wait_cycle_done "mirror: 9 file, 6 scaricati, 0 conflitti" 60
  check "each unsafe path is refused in the log" eval '[ "$(log_count "outbound_unsafe_path")" = 3 ]'
  check "no file was written outside the root" eval '[ -z "$(find "$work" -name "fuga-*")" ]'
  check "nothing is recorded for them" test "$(db "select count(*) from synced_files where local_path like '%fuga%'")" = 0
  check "nothing is written in the home outside the data folder" nothing_outside_root
  kill_app
}

scenario_stall() {
  echo "# a stalled transfer"
  ctl reset >/dev/null
  ctl "fault?file=arcata-superiore.stl&mode=stall&times=1" >/dev/null
  new_home "$work/root-stall"
  mkdir -p "$ROOT"
  start_signed_in
  check "the download starts and stalls" wait_for 30 eval '[ "$(ctl downloads?file=arcata-superiore.stl)" = 1 ]'
  sleep 2
  check "nothing at the destination while the transfer stalls" no_partial_files in-flight
  second_launch "mvr://open-folder/ZZ99Z" >/dev/null
  check "the program stays responsive during the stall" wait_for 10 log_has "deep link: open-folder codice=ZZ99Z"
  w=$(any_window)
  shot "stalled-transfer"
  ctl release >/dev/null
  check "the dropped transfer is retried and the cycle completes" wait_cycle_done "mirror: 6 file, 6 scaricati, 0 conflitti" 60
  check "the retry is logged" log_has "download arcata-superiore.stl fallito (tentativo 1)"
  check "the tree and the rows are complete" tree_matches_backend
  kill_app
}

scenario_full_disk() {
  echo "# a full disk: a 2 MiB tmpfs as root folder and a 3 MiB file"
  ctl reset >/dev/null
  ctl "big?bytes=3145728" >/dev/null
  new_home "$work/root-full"
  mkdir -p "$ROOT"
  if ! mount -t tmpfs -o size=2m tmpfs "$ROOT"; then bad "mount a 2 MiB tmpfs (needs root)"; return; fi
  mounts+=("$ROOT")
  start_signed_in
  check "the cycle ends despite the full disk" wait_cycle_done "mirror: 7 file, 6 scaricati, 0 conflitti" 60
  check "the failed write is logged" eval 'log_has "file archivio-grande.stl (id=" '
  check "no partial file of the big download is left" no_partial_files
  check "no row for the file that did not fit" rows_for_missing_files
  shot "full-disk"
  kill_app
  ctl reset >/dev/null
  log_mark
  start_signed_in
  check "after a restart the files are settled with no false clash" wait_cycle_done_since "mirror: 6 file, 0 scaricati, 0 conflitti" 40
  check "no clash rows" no_conflicts
  check "nothing is written in the home outside the data folder" nothing_outside_root
  kill_app
  umount "$ROOT" && mounts=("${mounts[@]/$ROOT}")
}

scenario_read_only() {
  echo "# a read-only root folder"
  ctl reset >/dev/null
  new_home "$work/root-ro"
  mkdir -p "$ROOT"
  if ! mount -t tmpfs -o ro,size=1m tmpfs "$ROOT"; then bad "mount a read-only tmpfs (needs root)"; return; fi
  mounts+=("$ROOT")
  start_signed_in
  check "the cycle ends with nothing written" wait_cycle_done "mirror: 6 file, 0 scaricati, 0 conflitti" 60
  check "each failed write is logged" eval '[ "$(log_count " non scaricato: ")" -ge 6 ]'
  check "no row was recorded" test "$(db "select count(*) from synced_files where file_id not like 'out:%'")" = 0
  check "the program keeps running" app_running
  shot "read-only-root"
  kill_app
  umount "$ROOT" && mounts=("${mounts[@]/$ROOT}")
}

scenario_killed() {
  echo "# the program killed during a download, then started again"
  ctl reset >/dev/null
  ctl "big?bytes=1048576&name=scansione-completa.stl" >/dev/null
  ctl "fault?file=scansione-completa.stl&mode=slow" >/dev/null
  new_home "$work/root-killed"
  mkdir -p "$ROOT"
  start_signed_in
  check "the slow download starts" wait_for 40 eval '[ "$(ctl downloads?file=scansione-completa.stl)" -ge 1 ]'
  sleep 1
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null
  app_pid=""
  check "nothing at the destination after the kill" no_partial_files in-flight
  check "no row for an unfinished file" rows_for_missing_files
  ctl "fault?file=scansione-completa.stl&mode=none" >/dev/null
  log_mark
  start_signed_in
  check "the next start completes the sync" wait_cycle_done_since "mirror: 7 file, " 60
  check "every file and row is there, with no clash" tree_matches_backend ignore-parts
  check "no partial file is left after the restart" no_partial_files
  check "nothing is written in the home outside the data folder" nothing_outside_root
  kill_app
}

scenario_two_cycles() {
  echo "# two cycles at once: a deep-link sync while the page's cycle runs"
  ctl reset >/dev/null
  ctl "mirror-delay?ms=1500" >/dev/null
  ctl "expires-in?s=32" >/dev/null
  new_home "$work/root-two"
  mkdir -p "$ROOT"
  start_signed_in
  wait_for 30 eval 'ctl requests | grep -q "jobs/mirror"'
  second_launch "mvr://force-sync/" >/dev/null
  second_launch "mvr://force-sync/" >/dev/null
  check "the cycles overlap at the backend" wait_for 30 eval '[ "$(ctl max-concurrent)" -ge 2 ]'
  check "all cycles end" wait_for 90 eval '[ "$(mirror_lines)" -ge 3 ]'
  sleep 2
  check "every file once, complete, with its row and no clash" tree_matches_backend
  check "no clash was reported" eval '! log_has "filename_collision_with_content_mismatch"'
  check "an expiring token is refreshed" eval 'ctl requests | grep -q "POST /api/v1/auth/refresh"'
  check "nothing is written in the home outside the data folder" nothing_outside_root
  kill_app
}

scenario_moved_root() {
  echo "# the root folder moved away while the program runs"
  ctl reset >/dev/null
  new_home
  start_signed_in
  check "the first sync completes" wait_cycle_done "mirror: 6 file, 6 scaricati, 0 conflitti" 60
  mv "$H/Mevrano" "$H/Mevrano-moved"
  second_launch "mvr://force-sync/" >/dev/null
  check "the sync after the move fills the new root" wait_cycle_done "mirror: 6 file, 6 scaricati, 0 conflitti" 60
  check "the log goes on at its path and names the reopening" log_has "spostata o rimossa: archivio e log riaperti"
  check "the files are recorded in the new store" tree_matches_backend
  check "no file failed to be recorded" eval '! log_has "non scaricato"'
  check "the moved log gets nothing after the move" eval '! grep -q "archivio e log riaperti" "$H"/Mevrano-moved/.mvr/logs/*.log'
  kill_app
}

scenario_session_repair() {
  echo "# the backend stops accepting the session: the polling loop drops it and restores it"
  ctl reset >/dev/null
  POLL_MIN=1 new_home "$work/root-repair"
  mkdir -p "$ROOT"
  start_signed_in
  wait_cycle_done "mirror: 6 file, 6 scaricati, 0 conflitti" 60
  log_mark
  ctl expire-tokens >/dev/null
  check "the next poll meets the refusal and drops the session" \
    wait_for 75 log_has_since "sessione scaduta, riprovo l'autologin al prossimo ciclo"
  check "the poll after it restores the session silently" wait_for 75 log_has_since "autologin differito riuscito"
  check "the restore used the saved refresh token" log_has_since "sessione ripristinata per $email"
  check "the program kept running throughout" app_running
  kill_app
}

scenario_update() {
  echo "# a release made by scripts/package.sh: fetched, checked, installed into an installed copy; a bad signature is dropped"
  ctl reset >/dev/null
  check "scripts/package.sh makes a signed release with the test key" make_update_package
  local release=$work/update before_release
  before_release=$(cd "$release" && sha256sum ./*)
  rm -f "$work/other.key" "$work/other.pub"
  minisign -G -W -f -p "$work/other.pub" -s "$work/other.key" >/dev/null 2>&1
  check "the same version made again with a key the build does not take fails" \
    eval '! scripts/package.sh --build "$build" --key "$work/other.key" --test-key \
      --url "https://127.0.0.1:$port/desktop/" --out "$release" > "$work/package-other.out" 2>&1'
  check "and leaves the earlier release whole: archive, signature and description" \
    eval '[ "$(cd "$release" && sha256sum ./*)" = "$before_release" ] && [ -z "$(ls -A "$release" | grep "^\.")" ]'
  # The same version made again over an earlier release whose archive differs, stopped by an
  # interrupt right after its first move: the folder is still one whole release, either one.
  local shim=$work/mv-shim
  mkdir -p "$shim"
  # The interrupt goes to the script's whole process group, as Ctrl-C's does.
  printf '#!/bin/sh\n/bin/mv "$@" || exit\n[ -e "%s/moved" ] && exit 0\n: > "%s/moved"\nkill -INT 0\n' \
    "$shim" "$shim" > "$shim/mv"
  chmod +x "$shim/mv"
  local earlier_archive
  earlier_archive=$(ls "$release"/mvr-fetchwell-*.tar.gz)
  printf 'x' >> "$earlier_archive"
  minisign -S -s "$keys/update.key" -m "$earlier_archive" -x "$earlier_archive.minisig" >/dev/null
  PATH=$shim:$PATH setsid --wait scripts/package.sh --build "$build" --key "$keys/update.key" --test-key \
    --url "https://127.0.0.1:$port/desktop/" --out "$release" > "$work/package-interrupted.out" 2>&1 || true
  check "a run interrupted after its first move leaves an archive that its signature verifies" \
    minisign -V -q -p "$keys/update.pub" -m "$earlier_archive" -x "$earlier_archive.minisig"
  make_update_package
  ctl "update?version=0.3.0" >/dev/null
  new_home
  # An installed copy of the program, which the update replaces.
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  local installed=$prefix/lib/mevrano-fetchwell
  local program=$installed/bin/mvr-fetchwell
  echo old > "$installed/old-only.txt"
  local before
  before=$(notifications_seen)
  MVR_UPDATE_PROBATION_S=5 APP_BIN=$program start_app
  check "the update is fetched and its signature passes" wait_for 45 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  check "it came from the release description and address that package.sh wrote" \
    eval 'ctl requests | grep -q "GET /desktop/latest.json" && ctl requests | grep -q "GET /desktop/$(basename "$PACKAGE")"'
  check "the update notice is shown" wait_for 10 eval '[ "$(notifications_seen)" -gt "$before" ]'
  sleep 1
  shot "update-available"
  log_mark
  check "the installed folder is a link to the version folder that holds the program" \
    eval '[ -L "$installed" ] && [ -d "$work/prefix/lib/$(readlink "$installed")" ]'
  tray_pick_from_end 3  # "Update app"
  # Looked at before the old version's end, which a busy machine can hold past the probation.
  check "on trial the new version runs from a version folder beside it, while the link names the old one still" \
    wait_for 20 eval '[ -e "$installed/old-only.txt" ] && [ -x "$(other_version_folders "$installed")/bin/mvr-fetchwell" ]'
  check "the old version ends with exit code 0" wait_for 30 eval '! app_running && wait "$app_pid"'
  app_pid=""
  check "the install is logged" log_has "aggiornamento 0.3.0 installato, riavvio l'app"
  check "after its probation, having answered that it works, the link names it: a file only the old one had is gone" \
    wait_for 40 eval '[ ! -e "$installed/old-only.txt" ] && grep -q "\"swapped\"" "$work/prefix/lib/.mevrano-fetchwell.update-swap"'
  check "the old copy stays beside it until the new version's next start has worked" \
    eval '[ -L "$installed" ] && [ -e "$(other_version_folders "$installed")/old-only.txt" ]'
  check "the installed folder keeps the mark of the program's own folder" \
    eval '[ "$(head -n 1 "$installed/$mark_name")" = "$mark_line" ]'
  local unpacked=$work/unpacked
  mkdir -p "$unpacked" && tar -C "$unpacked" -xzf "$PACKAGE"
  check "the installed program is the package's" cmp -s "$program" "$unpacked/bin/mvr-fetchwell"
  check "the new version runs from the installed folder" wait_for 20 eval '[ -n "$(programs_running_from "$program")" ]'
  check "and starts completely" wait_for 40 log_has_since "MVR Fetchwell avviato"
  check "its start-with-session entry names the installed program, not the trial's copy" \
    grep -qxF "Exec=\"$program\"" "$H/.config/autostart/Mevrano Fetchwell.desktop"
  shot "after-update"
  local p
  for p in $(programs_running_from "$program"); do kill -KILL "$p" 2>/dev/null; done
  APP_BIN=$program start_app
  check "its next start works and lets the old copy go: nothing of the swap is left beside the link and its folder" \
    wait_for 40 eval '[ "$(ls -A "$work/prefix/lib" | grep "^\.mevrano-fetchwell\.")" = "$(readlink "$installed")" ]'
  kill_app
  make_update_package tampered
  new_home
  start_app
  check "a package that fails its signature is dropped" wait_for 45 log_has "download aggiornamento 0.3.0 fallito"
  check "and is not offered" eval '! log_has "pronto da installare"'
  kill_app
  ctl "update?version=" >/dev/null
}

scenario_update_fails() {
  echo "# an update whose new version exits at once: the old version stays, says why, and stays the only agent"
  ctl reset >/dev/null
  check "a signed package is made with the test key" make_update_package exits
  ctl "update?version=0.3.0" >/dev/null
  new_home
  install_copy
  APP_BIN=$work/installed/bin/mvr-fetchwell start_app
  check "the update is fetched" wait_for 45 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  sleep 1
  local before
  before=$(notifications_seen)
  tray_pick_from_end 3  # "Update app"
  check "the install fails and says why" wait_for 20 log_has "installazione dell'aggiornamento fallita: la nuova versione si è chiusa subito con codice 127"
  check "the user is told" wait_for 10 eval '[ "$(notifications_seen)" -gt "$before" ]'
  check "the old version keeps running" app_running
  check "the installed folder holds the old version again" cmp -s "$app" "$work/installed/bin/mvr-fetchwell"
  check "nothing of the install is left beside it" eval '[ "$(ls -A "$work" | grep -c "^\.installed\.")" = 0 ]'
  check "a second launch with a deep link still hands over and ends with code 0" second_launch "mvr://force-sync/AB12C"
  check "the running program takes the link" wait_for 10 log_has "deep link: force-sync codice=AB12C"
  check "one agent: the start line was written once" test "$(log_count "MVR Fetchwell avviato")" = 1
  kill_app
  ctl "update?version=" >/dev/null
}

# Another agent takes the guard while the new version has not yet shown that it runs: once
# the new version is given up, the agent that updated ends and leaves the other one.
scenario_update_guard_taken() {
  echo "# another agent starts while an update waits for its new version: one agent stays"
  ctl reset >/dev/null
  check "a signed package is made with the test key" make_update_package late
  ctl "update?version=0.3.0" >/dev/null
  new_home
  install_copy
  APP_BIN=$work/installed/bin/mvr-fetchwell start_app
  local updating=$app_pid
  check "the update is fetched" wait_for 45 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  sleep 1
  tray_pick_from_end 3  # "Update app"
  # The guard is released once the new version is started on trial from beside the installed
  # folder; the new version sleeps, and another agent starts meanwhile and takes the free guard.
  check "the new version waits on trial beside the installed folder" \
    wait_for 20 test -e "$work/.installed.update-swap"
  sleep 1
  start_app
  local other=$app_pid
  check "the other agent starts" wait_for 40 eval '[ "$(log_count "MVR Fetchwell avviato")" -ge 2 ]'
  app_pid=$updating
  check "the agent that updated ends with exit code 0" wait_for 60 eval '! app_running && wait "$app_pid"'
  app_pid=$other
  check "the other agent keeps running" app_running
  check "no new version runs" test -z "$(programs_running_under "$work" mvr-fetchwell.bin)"
  check "the installed folder holds the old version" cmp -s "$app" "$work/installed/bin/mvr-fetchwell"
  check "nothing of the update is left beside it" wait_for 10 eval '[ "$(ls -A "$work" | grep -c "^\.installed\.")" = 0 ]'
  kill_app
  # Should a new version run after all, it must not meet the next scenario.
  for p in $(programs_running_under "$work" mvr-fetchwell.bin); do kill -KILL "$p"; done
  ctl "update?version=" >/dev/null
}

# What updates leave behind: a waiting package at SIGTERM, and the old version's copy when
# the agent is killed during the swap. A start removes the user's own leftovers only.
scenario_update_leftovers() {
  echo "# an update's leftovers: packages in the temporary folder, a program folder's copy after kill -9"
  ctl reset >/dev/null
  check "a signed package is made with the test key" make_update_package late
  ctl "update?version=0.3.0" >/dev/null
  new_home
  local tmp
  tmp=$(mktemp -d /tmp/mvr-e2e-tmp.XXXXXX) && chmod 1777 "$tmp"
  : > "$tmp/mvr-fetchwell-package-AbC123"
  setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ': > "$0"' "$tmp/mvr-fetchwell-package-XyZ789"
  install_copy
  TMPDIR=$tmp MVR_UPDATE_PROBATION_S=5 APP_BIN=$work/installed/bin/mvr-fetchwell start_app
  check "the update is fetched" wait_for 45 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  check "the start removed the user's own leftover package" test ! -e "$tmp/mvr-fetchwell-package-AbC123"
  check "and left another account's file alone" test -e "$tmp/mvr-fetchwell-package-XyZ789"
  check "the waiting package has no name in the temporary folder" test "$(ls -A "$tmp" | grep -c '^mvr-fetchwell-package-')" = 1
  local installed=$work/installed/bin/mvr-fetchwell program=$work/installed/bin/mvr-fetchwell.bin i
  sleep 1
  # Killed while the new version is unpacked beside the installed one: frozen as soon as its
  # folder appears, to see that the swap has not happened yet. The log is marked before each
  # pick that starts the new version: its own download of the update, 15 s after its start,
  # can come before the swap is seen.
  log_mark
  tray_pick_from_end 3  # "Update app"
  for i in $(seq 1 3000); do ls -d "$work"/.installed.v-* >/dev/null 2>&1 && break; sleep 0.005; done
  kill -STOP "$app_pid"
  if [ -e "$work/.installed.update-swap" ]; then
    echo "     (the unpack was over before the freeze: the unpack case is not seen in this run)"
  else
    kill -KILL "$app_pid"
    wait "$app_pid" 2>/dev/null
    check "a kill during the unpack leaves the old program in place" cmp -s "$app" "$installed"
    check "and the new version's copy beside it" eval 'ls -d "$work"/.installed.v-* >/dev/null 2>&1'
    log_mark
    TMPDIR=$tmp MVR_UPDATE_PROBATION_S=5 APP_BIN=$installed start_app
    check "the next start removes that copy" wait_for 30 eval '! ls -d "$work"/.installed.v-* >/dev/null 2>&1'
    check "and fetches the update again" wait_for 45 log_has_since "aggiornamento 0.3.0 scaricato, pronto da installare"
    sleep 1
    log_mark
    tray_pick_from_end 3  # "Update app"
  fi
  kill -CONT "$app_pid" 2>/dev/null
  # Killed while the new version is on trial and has not shown yet that it runs: the
  # installed folder holds the old version still, and the watcher carries on without the agent.
  check "the new version waits on trial beside the installed folder" \
    wait_for 20 test -e "$work/.installed.update-swap"
  sleep 1
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null
  app_pid=""
  check "the installed folder still holds the old version" cmp -s "$app" "$installed"
  check "the new version starts and, after its probation, is swapped in" wait_for 60 test -e "$program"
  check "and the old version's copy stays, named in the record, until the new version's next start works" \
    wait_for 20 eval 'grep -q "\"swapped\"" "$work/.installed.update-swap" && [ -e "$(other_version_folders "$work/installed")/bin" ]'
  check "the folder that an earlier release installed has become the link to the new version's folder" \
    eval '[ -L "$work/installed" ] && [ -x "$program" ]'
  app_pid=$(programs_running_from "$program" | head -1)
  check "the new version downloads the update again" wait_for 45 log_has_since "aggiornamento 0.3.0 scaricato, pronto da installare"
  kill -TERM "$app_pid"
  check "SIGTERM ends it" wait_for 20 eval '! kill -0 "$app_pid" 2>/dev/null'
  app_pid=""
  check "no package is left in the temporary folder" test "$(ls -A "$tmp" | grep -c '^mvr-fetchwell-package-')" = 1
  rm -rf "$tmp"
  ctl "update?version=" >/dev/null
}

# The agent that updates is ended while the new version has not taken the guard yet: by
# SIGTERM (the end of the session), and by SIGKILL of every process of the update (a power
# cut). The installed folder holds the old version throughout, so the menu entry's next start
# runs a working version; a trial that nothing watches any more is undone, and the user told.
scenario_update_killed() {
  echo "# the agent is ended during an update's wait (SIGTERM; SIGKILL of every process): the next start runs a working version"
  ctl reset >/dev/null
  check "a signed package is made with the test key" make_update_package hangs
  ctl "update?version=0.3.0" >/dev/null
  new_home
  install_copy
  local installed=$work/installed/bin/mvr-fetchwell before
  APP_BIN=$installed start_app
  check "the update is fetched" wait_for 45 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  sleep 1
  tray_pick_from_end 3  # "Update app"
  check "the new version waits on trial beside the installed folder" \
    wait_for 20 test -e "$work/.installed.update-swap"
  sleep 3
  kill -TERM "$app_pid"
  check "SIGTERM ends the agent during the wait" wait_for 10 eval '! app_running'
  app_pid=""
  check "the installed folder holds the old version" cmp -s "$app" "$installed"
  log_mark
  local t0=$SECONDS
  APP_BIN=$installed start_app
  check "the menu entry's next start runs within 15 s" wait_within 15 log_has_since "MVR Fetchwell avviato"
  echo "     (start after $((SECONDS - t0)) s)"
  check "the watcher gives the new version up at its bound, and leaves the running agent alone" \
    wait_for 45 eval '[ ! -e "$work/.installed.update-swap" ] && ! ls -d "$work"/.installed.v-* >/dev/null 2>&1'
  sleep 2
  check "one agent: the start line was written once since" test "$(tail -n +"$((LOG_MARK + 1))" "$(log_file)" | grep -c "MVR Fetchwell avviato")" = 1
  check "the agent keeps running" app_running

  # Every process of the update ended at once, 3 s into the wait.
  check "the running agent fetches the update again" \
    wait_for 45 eval '[ "$(log_count "aggiornamento 0.3.0 scaricato, pronto da installare")" -ge 2 ]'
  sleep 1
  tray_pick_from_end 3  # "Update app"
  check "the new version waits on trial again" \
    wait_for 20 test -e "$work/.installed.update-swap"
  sleep 3
  local p left tries=0
  # The agent, its watcher (the installed program too) and the new version (a shell running
  # the trial's copy), killed until none is left: while they are listed, the agent may be
  # starting the watcher and the watcher the new version.
  kill -KILL "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  while :; do
    left=$(programs_running_from "$installed"; pgrep -f -- "$work/.installed.v-")
    [ -n "$left" ] && [ $((tries += 1)) -le 100 ] || break
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
    sleep 0.1
  done
  app_pid=""
  check "nothing of the update runs any more" eval '[ -z "$(programs_running_from "$installed")" ] && [ -n "$(ls "$work"/.installed.update-swap)" ]'
  before=$(notifications_seen)
  log_mark
  t0=$SECONDS
  APP_BIN=$installed start_app
  check "the next start runs within 15 s" wait_within 15 log_has_since "MVR Fetchwell avviato"
  echo "     (start after $((SECONDS - t0)) s)"
  check "it undid the update that was cut short" log_has_since "aggiornamento annullato, resta questa versione"
  check "nothing of it is left beside the installed folder" eval '[ "$(ls -A "$work" | grep -c "^\.installed\.")" = 0 ]'
  check "the installed folder holds the old version" cmp -s "$app" "$installed"
  check "the user is told" wait_for 10 eval '[ "$(notifications_seen)" -gt "$before" ]'
  kill_app
  ctl "update?version=" >/dev/null
}

# A validly signed new version that takes the guard and aborts 4 s later, within its
# probation: the old version is put back, starts again and says why.
scenario_update_aborts() {
  echo "# a new version that takes the guard and then aborts: rolled back, the old one starts again and says why"
  ctl reset >/dev/null
  check "a signed package is made with the test key" make_update_package aborts
  ctl "update?version=0.3.0" >/dev/null
  new_home
  install_copy
  local installed=$work/installed/bin/mvr-fetchwell before
  MVR_UPDATE_PROBATION_S=30 APP_BIN=$installed start_app
  check "the update is fetched" wait_for 45 log_has "aggiornamento 0.3.0 scaricato, pronto da installare"
  sleep 1
  before=$(notifications_seen)
  log_mark
  tray_pick_from_end 3  # "Update app"
  check "the old version ends with exit code 0 once the new one holds the guard" wait_for 40 eval '! app_running && wait "$app_pid"'
  app_pid=""
  check "the new version aborts within its probation and the old one is started again" \
    wait_for 30 eval '[ -n "$(programs_running_from "$installed")" ]'
  check "the old version says why" \
    wait_for 30 log_has_since "aggiornamento annullato, resta questa versione: la nuova versione si è chiusa dopo"
  check "the reason is the abort" log_has_since "per il segnale 6"
  check "the user is told" wait_for 15 eval '[ "$(notifications_seen)" -gt "$before" ]'
  check "the installed folder holds the old version" cmp -s "$app" "$installed"
  check "nothing of the update is left beside it" eval '[ "$(ls -A "$work" | grep -c "^\.installed\.")" = 0 ]'
  check "the old version starts completely" wait_for 40 log_has_since "MVR Fetchwell avviato"
  check "one agent runs: the watcher is gone" test "$(programs_running_from "$installed" | wc -l)" = 1
  local p
  for p in $(programs_running_from "$installed"); do kill -KILL "$p" 2>/dev/null; done
  app_pid=""
  ctl "update?version=" >/dev/null
}

# Installs with cmake --install: per user into the home's ~/.local, and for the system under
# /usr/local (into a staging folder, as a package build would).
# A swap found proven at a start, whose new program the old version cannot start (a file
# without the executable bit): the old version goes on as the user's one agent, and a later
# launch hands over to it.
# The swap record of an update of the installed folder "installed" (an earlier release's layout)
# left in the phase $1, with its staging name $2, old and new folders $3 and $4, and more fields $5.
write_swap_record() {
  local old new
  old=$(stat -c '%d, %i' "$3")
  new=$(stat -c '%d, %i' "$4")
  printf '{"phase": "%s", "folder": "installed", "staging": "%s", "program": "bin/mvr-fetchwell", "args": [],
 "old": [%s], "new": [%s], "since": %s, "start_bound_ms": 30000, "probation_ms": 60000, "reason": ""%s}\n' \
    "$1" "$2" "$old" "$new" "$(date +%s)" "${5:-}" > "$work/.installed.update-swap"
}

scenario_update_restart_fails() {
  echo "# the version put in place at a start cannot be started: this one goes on, the only agent"
  ctl reset >/dev/null
  new_home
  install_copy
  local staging=.installed.update-e2e
  rm -rf "$work/$staging" "$work"/.installed.*
  mkdir -p "$work/$staging/bin"
  write_mark "$work/$staging"
  cp "$app" "$work/$staging/bin/mvr-fetchwell"
  chmod 0644 "$work/$staging/bin/mvr-fetchwell"
  write_swap_record proven "$staging" "$work/installed" "$work/$staging"
  APP_BIN=$work/installed/bin/mvr-fetchwell start_app
  check "the start puts the new version in place" wait_for 20 log_has "aggiornamento completato: la nuova versione è al suo posto"
  check "it says that the version in place did not start" wait_for 10 log_has "versione al suo posto non avviata, resta questa"
  check "this version goes on" wait_for 30 log_has "MVR Fetchwell avviato"
  check "it holds the guard: a second launch hands over and ends with code 0" second_launch
  check "one agent: the start line was written once" test "$(log_count "MVR Fetchwell avviato")" = 1
  kill_app
  rm -rf "$work/installed" "$work"/.installed.*
}

# The notices so far that told the previous version back in use (closed first, so that the
# history holds those still shown too; earlier scenarios leave theirs there).
old_version_back_notices() {
  dunstctl close-all
  dunstctl history | grep -cF "previous version is in use again"
}

scenario_update_rollback_restart_fails() {
  echo "# the old version put back at a start cannot be started: this one goes on, and tells no old version back"
  ctl reset >/dev/null
  new_home
  install_copy
  local staging=.installed.update-e2e old_copy=$work/.installed.old-e2e
  rm -rf "$work"/.installed.*
  mkdir -p "$old_copy/bin"
  write_mark "$old_copy"
  printf '#!/nonexistent/interpreter\n' > "$old_copy/bin/mvr-fetchwell"
  chmod 0755 "$old_copy/bin/mvr-fetchwell"
  write_swap_record swapped "$staging" "$old_copy" "$work/installed" ', "starts": 1'
  local told_before
  told_before=$(old_version_back_notices)
  APP_BIN=$work/installed/bin/mvr-fetchwell start_app
  check "the start puts the old version back" wait_for 20 log_has "aggiornamento annullato, torna la versione precedente"
  check "it says that the version in place did not start" wait_for 10 log_has "versione al suo posto non avviata, resta questa"
  check "this process goes on" wait_for 30 log_has "MVR Fetchwell avviato"
  check "it holds the guard: a second launch hands over and ends with code 0" second_launch
  check "no notice says that the previous version is in use again" \
    eval '[ "$(old_version_back_notices)" = "$told_before" ]'
  kill_app
  rm -rf "$work/installed" "$work"/.installed.*
}

scenario_install() {
  echo "# cmake --install: the program's folder, launcher entry and icons; started from there; uninstalled"
  ctl reset >/dev/null
  new_home
  touch "$H/.mark"
  local prefix=$H/.local id
  id=$(sed -n 's/.*kAppIdentifier = "\(.*\)";/\1/p' "$build/generated/build_settings.h")
  cmake --install "$build" --prefix "$prefix" >/dev/null
  local program=$prefix/lib/mevrano-fetchwell/bin/mvr-fetchwell
  local entry=$prefix/share/applications/$id.desktop
  check "the program lies in a folder of its own, behind a link that an update switches" \
    eval '[ -x "$program" ] && [ -L "$prefix/lib/mevrano-fetchwell" ]'
  check "the launcher entry passes desktop-file-validate" desktop-file-validate "$entry"
  check "it starts the installed program" grep -qxF "Exec=\"$program\"" "$entry"
  check "it names the icon and the window class by the identifier" \
    eval 'grep -qx "Icon=$id" "$entry" && grep -qx "StartupWMClass=$id" "$entry" && grep -q "^Categories=" "$entry"'
  check "the icons are in the hicolor theme" \
    eval 'for s in 16x16 24x24 32x32 48x48 64x64 128x128 128x128@2 256x256 512x512; do [ -f "$prefix/share/icons/hicolor/$s/apps/$id.png" ] || exit 1; done; [ -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" ]'

  XDG_DATA_HOME=$prefix/share APP_BIN=$program start_app
  check "the installed program starts" wait_for 30 main_window
  local w
  w=$(main_window)
  check "its window class is the entry's StartupWMClass" eval 'xprop -id "$w" WM_CLASS | grep -qF "\"$id\", \"$id\""'
  check "its window takes the installed icon by name (the theme's sizes)" \
    eval '[ "$(xprop -id "$w" _NET_WM_ICON | grep -c "Icon (")" -ge 2 ]'
  local handler=$prefix/share/applications/$id-mvr.desktop autostart="$H/.config/autostart/Mevrano Fetchwell.desktop"
  check "the link handler starts the installed program" wait_for 10 grep -qF "Exec=\"$program\" %u" "$handler"
  check "the start-with-session entry starts the installed program" wait_for 10 grep -qxF "Exec=\"$program\"" "$autostart"
  check "both pass desktop-file-validate" eval 'desktop-file-validate "$handler" && desktop-file-validate "$autostart"'
  shot "installed"
  check "the tray's Quit ends it with exit code 0" quit_by_tray

  local mimeapps=$H/.config/mimeapps.list
  check "the link handler is the default for mvr links" grep -qx "x-scheme-handler/mvr=$id-mvr.desktop;" "$mimeapps"
  # Another program's handler for the same links, which must stay.
  sed -i "s|^x-scheme-handler/mvr=$id-mvr.desktop;\$|&other.desktop;|" "$mimeapps"
  check "its uninstall.sh removes the installation and the entries that start it" \
    eval 'HOME=$H XDG_DATA_HOME=$prefix/share "$prefix/lib/mevrano-fetchwell/uninstall.sh" >/dev/null'
  check "nothing of it is left" eval '[ ! -e "$prefix/lib/mevrano-fetchwell" ] && [ ! -L "$prefix/lib/mevrano-fetchwell" ] && [ ! -e "$entry" ] && [ ! -e "$handler" ] &&
    [ ! -e "$autostart" ] && [ -z "$(find "$prefix/share/icons" -name "$id.*" 2>/dev/null)" ]'
  check "nor the folders it created for the program, the entry and the icons" \
    eval '[ ! -e "$prefix/lib" ] && [ ! -e "$prefix/share/icons" ] && [ ! -e "$prefix/share/applications" ]'
  check "its name leaves the link lists of mimeapps.list, another handler stays" \
    eval '! grep -q "$id-mvr.desktop" "$mimeapps" && [ "$(grep -c "^x-scheme-handler/mvr=other.desktop;$" "$mimeapps")" = 2 ]'

  # A prefix with the characters that the entries escape (a carriage return among them), and
  # a file of the user's in the program's folder.
  local odd odd_program
  odd=$H/opt/'a$b%c'$'\r''d'
  odd_program=$odd/lib/mevrano-fetchwell/bin/mvr-fetchwell
  cmake --install "$build" --prefix "$odd" >/dev/null
  XDG_DATA_HOME=$H/.local/share APP_BIN=$odd_program start_app
  check "installed under a prefix with \$, % and a carriage return, it writes its entries" \
    wait_for 30 eval '[ -f "$H/.local/share/applications/$id-mvr.desktop" ] && [ -f "$autostart" ]'
  kill_app
  echo "mine" > "$odd/lib/mevrano-fetchwell/notes.txt"
  check "its uninstall.sh removes them too" \
    eval 'HOME=$H XDG_DATA_HOME=$H/.local/share "$odd/lib/mevrano-fetchwell/uninstall.sh" >/dev/null &&
      [ ! -e "$H/.local/share/applications/$id-mvr.desktop" ] && [ ! -e "$autostart" ]'
  check "and keeps the user's file, the one thing left under the prefix, in the folder the link names" \
    eval '[ "$(cd "$odd" && find . -type f)" = "./lib/$(readlink "$odd/lib/mevrano-fetchwell")/notes.txt" ] && [ "$(cat "$odd/lib/mevrano-fetchwell/notes.txt")" = mine ]'

  local stage=$work/stage
  DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
  check "a system install under /usr/local names the program there" \
    grep -qxF 'Exec="/usr/local/lib/mevrano-fetchwell/bin/mvr-fetchwell"' "$stage/usr/local/share/applications/$id.desktop"
  check "its entry passes desktop-file-validate" desktop-file-validate "$stage/usr/local/share/applications/$id.desktop"
  check "and its program is there" test -x "$stage/usr/local/lib/mevrano-fetchwell/bin/mvr-fetchwell"
}

scenario_logout() {
  echo "# log out from the tray: the sign-in view comes back and the next start does not restore"
  ctl reset >/dev/null
  new_home
  start_signed_in
  wait_for 40 log_has "mirror: "
  local w
  w=$(main_window)
  "$xclose" "$w"
  wait_for 10 window_hidden "$w"
  tray_pick_from_end 2  # "Log out"
  check "the session ends and the saved credentials are forgotten" wait_for 15 log_has "logout per $email"
  check "the window comes back" wait_window_mapped 10 "$w"
  sleep 1.5
  shot "after-logout"
  check "the tray's Quit ends the program with exit code 0" quit_by_tray
  log_mark
  start_app
  wait_for 30 page_ready
  sleep 8
  check "the next start restores nothing" eval '! log_has_since "sessione ripristinata per" && ! log_has_since "autologin con credenziali salvate"'
  shot "signed-out-start"
  kill_app
}

scenarios=${MVR_E2E_ONLY:-"new_user tray_menu broken_downloads clash unsafe_paths stall full_disk read_only killed two_cycles moved_root session_repair update update_fails update_guard_taken update_leftovers update_killed update_aborts update_restart_fails update_rollback_restart_fails install logout"}

rm -rf "$shots"/*.png "$shots"/logs
if ! start_backend; then
  echo "0 passed, 1 failed"
  exit 1
fi

for s in $scenarios; do
  "scenario_$s"
  kill_app
done

[ "$failed" -gt 0 ] && echo "(the program's logs are kept in artifacts/e2e/logs)"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
