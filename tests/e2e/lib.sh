# Shell helpers of the end-to-end scripts (scripts/test-e2e.sh, scripts/measure.sh): the
# program, the backend stand-in, the window and tray by xdotool, the tree and synced.db.
# Sourced with the current folder at the top of the source tree, inside the private desktop.

build=${MVR_E2E_BUILD:-build-test/plain}
keys=${MVR_TEST_KEYS:-$root/build-test/keys}
app=$root/$build/src/shell/mvr-fetchwell
backend_bin=$root/$build/tests/e2e/mvr-e2e-backend
xclose=$root/$build/tests/e2e/mvr-e2e-xclose
# A port of its own lets two trees run their end-to-end tests side by side.
port=${MVR_TEST_PORT:-47443}
shots=$root/artifacts/e2e
work=$(mktemp -d /tmp/mvr-e2e.XXXXXX)
mkdir -p "$shots"
source "$root/tests/e2e/shared.sh"

for f in "$app" "$backend_bin" "$xclose"; do
  if [ ! -x "$f" ]; then
    echo "missing $f: build $build first (scripts/test.sh does)"
    echo "0 passed, 1 failed"
    exit 1
  fi
done

passed=0
failed=0
shot_no=0
app_pid=""
mounts=()

cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null
  wait 2>/dev/null
  for m in "${mounts[@]+"${mounts[@]}"}"; do [ -n "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; }; done
  if [ "${failed:-0}" -gt 0 ]; then
    # Keep the program's logs of a failed run next to the screenshots.
    rm -rf "$shots/logs"
    mkdir -p "$shots/logs"
    find "$work" \( -name '*.log' -o -name '*.out' \) -type f | while read -r f; do
      cp "$f" "$shots/logs/$(echo "${f#"$work"/}" | tr '/' '_')"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

ok() { passed=$((passed + 1)); echo "ok   - $*"; }
bad() { failed=$((failed + 1)); echo "FAIL - $*"; }
# check "what" command...: one named check.
check() {
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

shot() {
  shot_no=$((shot_no + 1))
  import -window root "$(printf '%s/%02d-%s.png' "$shots" "$shot_no" "$1")" 2>/dev/null
}

# --- the program -------------------------------------------------------------------------

# Settings written before a start: new_home [root folder]
new_home() {
  H=$(mktemp -d "$work/home.XXXXXX")
  DATA=$H/Mevrano/.mvr
  ROOT=${1:-$H/Mevrano}
  mkdir -p "$DATA"
  if [ -n "${1:-}" ]; then
    cat > "$DATA/config.json" <<EOF
{"root_dir":"$ROOT","poll_interval_min":${POLL_MIN:-5},"download_kinds":["stl","obj","ply","pdf","image","other"],
 "notifications":true,"sync_window_days":30,"autostart":true,"retention_months":0,"locale":"en",
 "tray_hint_shown":false,"config_version":1}
EOF
  fi
}

log_file() { ls "$DATA"/logs/mvr-fetchwell.*.log 2>/dev/null | tail -1; }
# The day's log and the console copy (the console holds what came before a log folder existed).
log_has() { grep -qF -- "$1" "$(log_file)" 2>/dev/null; }
# log_mark remembers how long the log is; log_has_since looks only at what came after.
log_mark() { LOG_MARK=$(cat "$(log_file)" 2>/dev/null | wc -l); }
log_has_since() { tail -n +"$((LOG_MARK + 1))" "$(log_file)" 2>/dev/null | grep -qF -- "$1"; }
log_count() { local n; n=$(grep -cF -- "$1" "$(log_file)" 2>/dev/null); echo "${n:-0}"; }

start_app() {
  OUT=$work/app-$shot_no-$RANDOM.out
  HOME=$H MVR_LOG="info,mvr_fetchwell_lib=debug" NO_COLOR=1 LANGUAGE=en LANG=C.UTF-8 \
    SSL_CERT_FILE="$keys/ca.pem" "${APP_BIN:-$app}" > "$OUT" 2>&1 &
  app_pid=$!
  START_NS=$(date +%s%N)
}

app_running() { [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; }

# Ends the program the hard way (for kill tests and cleanup between scenarios).
kill_app() {
  if app_running; then kill -KILL "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; fi
  app_pid=""
}

# The program's main window: a toplevel (a child of the root) of the program's window class
# and of the normal kind, and when a program was started here, that program's. Its children
# and the tray icon, which bears the same name, do not count. A listing can come back empty
# when a window goes during it, so an empty one is asked again.
app_id=$(sed -n 's/.*kAppIdentifier = "\(.*\)";/\1/p' "$root/$build/generated/build_settings.h")
program_toplevels() {
  local w props try
  for try in 1 2 3; do
    for w in $(xdotool search --maxdepth 1 "$@" --name '^Mevrano Fetchwell$' 2>/dev/null); do
      props=$(xprop -id "$w" WM_CLASS _NET_WM_WINDOW_TYPE _NET_WM_PID 2>/dev/null)
      grep -qF "WM_CLASS(STRING) = \"$app_id\", \"$app_id\"" <<< "$props" || continue
      grep -q '_NET_WM_WINDOW_TYPE_NORMAL' <<< "$props" || continue
      [ -z "$app_pid" ] || grep -qx "_NET_WM_PID(CARDINAL) = $app_pid" <<< "$props" || continue
      echo "$w"
      return 0
    done
    sleep 0.1
  done
  return 1
}
main_window() { program_toplevels --onlyvisible; }
any_window() { program_toplevels; }
# Map states of a window that exists: an empty or vanished id is neither (xwininfo given an
# empty id would wait for a click instead).
window_state() { [ -n "$1" ] && xwininfo -id "$1" 2>/dev/null | sed -n 's/^ *Map State: //p'; }
window_mapped() { [ "$(window_state "$1")" = IsViewable ]; }
window_hidden() { [ "$(window_state "$1")" = IsUnMapped ]; }
# wait_window_mapped SECONDS W: as wait_for, and says what became of W when it is not shown.
wait_window_mapped() {
  wait_for "$1" window_mapped "$2" && return 0
  echo "    window ${2:-(none)}: $(window_state "$2" || echo gone); main window now: $(main_window || echo none)"
  return 1
}
# The tray icon once embedded (shown) in the tray; empty listings count as not yet.
tray_icon() { xdotool search --onlyvisible --classname main-tray 2>/dev/null | head -1 | grep .; }
# The tray menu is shown: a popup-menu window of the program's class.
tray_menu_shown() {
  local w
  for w in $(xdotool search --maxdepth 1 --onlyvisible --name '' 2>/dev/null); do
    xprop -id "$w" WM_CLASS _NET_WM_WINDOW_TYPE 2>/dev/null | tr '\n' ' ' |
      grep -qF "\"$app_id\", \"$app_id\" _NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_POPUP_MENU" && return 0
  done
  return 1
}

# Picks an item of the tray menu by its place counted from the end (1: the last, "Quit").
# The keys go only to a menu that is shown: a loaded machine opens it late. A menu that does
# not show, or does not close on the pick, is a failed check.
tray_pick_from_end() {
  local icon="" end=$((SECONDS + 10 * $(load_slack)))
  until icon=$(tray_icon) || [ $SECONDS -ge $end ]; do sleep 0.2; done
  [ -n "$icon" ] || { bad "the tray icon is shown to pick item $1 from the end"; return 1; }
  xdotool mousemove --window "$icon" 12 11 click 1
  if ! wait_for 10 tray_menu_shown; then
    shot "tray-menu-missing"
    bad "the tray menu shows when its icon is clicked (to pick item $1 from the end)"
    return 1
  fi
  shot "tray-menu"
  xdotool key --repeat "$1" --delay 120 Up
  sleep 0.2
  xdotool key Return
  if ! wait_for 10 eval '! tray_menu_shown'; then
    bad "the tray menu closes on the pick of item $1 from the end"
    return 1
  fi
}

# Opens the tray menu by its icon and closes it with Escape, picking nothing.
tray_open_and_close() {
  local icon="" end=$((SECONDS + 10 * $(load_slack)))
  until icon=$(tray_icon) || [ $SECONDS -ge $end ]; do sleep 0.2; done
  [ -n "$icon" ] || return 1
  xdotool mousemove --window "$icon" 12 11 click 1
  wait_for 10 tray_menu_shown || return 1
  shot "tray-menu-opened"
  xdotool key Escape
  wait_for 10 eval '! tray_menu_shown'
}

# The requests that reach the backend for a sync or a session (the update check left out).
sync_requests() { ctl requests | grep -v '/desktop/' | grep -c .; }
# Every cycle begun has ended: as many partner pages as first job pages were asked, and no
# transfer in flight.
cycles_ended() {
  local r
  r=$(ctl requests) || return 1
  [ "$(grep -c 'jobs/mirror' <<< "$r" | tr -d ' ')" -gt 0 ] || return 1
  [ "$(grep 'jobs/mirror' <<< "$r" | grep -vc 'cursor=')" = "$(grep -c 'outputs/mirror' <<< "$r")" ] && no_transfer_in_flight
}
page_calls_since() { tail -n +"$((LOG_MARK + 1))" "$(log_file)" 2>/dev/null | grep -cF -- "comando dalla pagina: $1"; }

page_ready() { grep -qF "comando dalla pagina: restore_session" "$OUT" 2>/dev/null || log_has "comando dalla pagina: restore_session"; }

second_launch() { HOME=$H LANGUAGE=en timeout 20 "$app" "$@" > "$work/second.out" 2>&1; }

# The program may be writing: wait for its lock rather than fail.
db() { sqlite3 -batch -noheader -cmd ".timeout 5000" "$DATA/synced.db" "$1" 2>/dev/null; }

# Every file the backend lists is in the tree with its digest and has its row; nothing else
# is in the tree (besides the data folder; with "ignore-parts", besides the downloader's
# ".mvr-*.part" files). Prints what is wrong.
tree_matches_backend() {
  local listing wrong=0 path sha size kind id got n_backend n_tree
  listing=$(ctl files) || return 1
  while IFS=$'\t' read -r path sha size kind id; do
    [ -n "$path" ] || continue
    if [ ! -f "$ROOT/$path" ]; then echo "    missing: $path"; wrong=1; continue; fi
    got=$(sha256sum "$ROOT/$path" | cut -d' ' -f1)
    [ "$got" = "$sha" ] || { echo "    wrong content: $path"; wrong=1; }
    [ "$(db "select count(*) from synced_files where file_id='$id' and outcome in ('downloaded','idempotent') and local_path like '%$path'")" = 1 ] \
      || { echo "    no row for: $path ($(db "select outcome from synced_files where file_id='$id'"))"; wrong=1; }
  done <<< "$listing"
  n_backend=$(grep -c . <<< "$listing")
  local skip=()
  [ "${1:-}" = ignore-parts ] && skip=(! -name '.mvr-*.part')
  n_tree=$(find "$ROOT" -path "$DATA" -prune -o -type f "${skip[@]+"${skip[@]}"}" -print | wc -l)
  [ "$n_tree" = "$n_backend" ] || { echo "    $n_tree files in the tree, $n_backend listed:"; find "$ROOT" -path "$DATA" -prune -o -type f -print | sed 's/^/      /'; wrong=1; }
  return $wrong
}

# No file in the tree other than those the backend lists with their exact content (a file
# missing is allowed: a failed download). With "in-flight", the downloader's hidden
# ".mvr-*.part" files of transfers still running are allowed too.
no_partial_files() {
  local listing wrong=0 f rel sha
  listing=$(ctl files) || return 1
  while IFS= read -r f; do
    rel=${f#"$ROOT"/}
    if [ "${1:-}" = in-flight ] && [[ "$(basename "$f")" == .mvr-*.part ]]; then continue; fi
    sha=$(awk -F'\t' -v p="$rel" '$1 == p {print $2}' <<< "$listing")
    if [ -z "$sha" ]; then echo "    unexpected file: $rel"; wrong=1; continue; fi
    [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$sha" ] || { echo "    partial or corrupt: $rel"; wrong=1; }
  done < <(find "$ROOT" -path "$DATA" -prune -o -type f -print)
  return $wrong
}
no_conflicts() { [ "$(db "select count(*) from synced_files where outcome='conflict'")" = 0 ]; }
rows_for_missing_files() {
  # Rows whose file is not on disk: a recorded download that is not there.
  local p wrong=0
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    [ -f "$p" ] || { echo "    row without file: $p"; wrong=1; }
  done < <(db "select local_path from synced_files")
  return $wrong
}
nothing_outside_root() {
  # Files written anywhere in the temporary home outside the root folder and the data folder.
  local stray
  stray=$(find "$H" -type f -newer "$H/.mark" ! -path "$ROOT/*" ! -path "$DATA/*" ! -path "$H/.config/*" ! -path "$H/.local/*" ! -path "$H/.cache/*" 2>/dev/null)
  [ -z "$stray" ] || { echo "    outside the root: $stray"; return 1; }
}

quit_by_tray() {
  tray_pick_from_end 1 || return 1
  local end=$((SECONDS + 15 * $(load_slack)))
  while app_running && [ $SECONDS -lt $end ]; do sleep 0.2; done
  if app_running; then return 1; fi
  wait "$app_pid"
  QUIT_RC=$?
  app_pid=""
  [ "$QUIT_RC" = 0 ]
}

# The jobs pass logs its summary line; the partner outputs pass that follows logs only what
# it did. So after the line: the outputs mirror was asked and no transfer is in flight.
no_transfer_in_flight() { [ -z "$(find "$ROOT" -name '.mvr-*.part' 2>/dev/null)" ]; }
cycle_settled() { ctl requests | grep -q "outputs/mirror" && no_transfer_in_flight; }
wait_cycle_done() {
  wait_for "${2:-40}" log_has "$1" || return 1
  wait_for 20 cycle_settled
  sleep 1
}
# The same for a summary line written after log_mark.
wait_cycle_done_since() {
  wait_for "${2:-40}" log_has_since "$1" || return 1
  wait_for 20 cycle_settled
  sleep 1
}
mirror_lines() { log_count "mirror: "; }

# Restores the session from the keyring (saved by the first sign-in) and waits for the page's
# first cycle to end.
start_signed_in() {
  touch "$H/.mark"
  start_app
  wait_for 30 restored && return 0
  # Nothing saved in the keyring (the first scenario did not run): sign in by keyboard.
  type_credentials
  wait_for 20 log_has "login ok per $email"
}
restored() { log_has "sessione ripristinata per $email" || log_has "autologin con credenziali salvate per $email"; }

# Types e-mail and password into the sign-in view of the focused window and presses Enter.
type_credentials() {
  local w
  wait_for 30 page_ready || return 1
  sleep 1.5
  w=$(main_window) || return 1
  xdotool windowfocus --sync "$w" 2>/dev/null
  sleep 0.3
  # The sign-in page opens with the e-mail field focused.
  xdotool type --delay 25 "$email"
  xdotool key Tab
  xdotool type --delay 25 "$password"
  shot "credentials-typed"
  xdotool key Return
}
notifications_seen() { echo $(( $(dunstctl count history 2>/dev/null || echo 0) + $(dunstctl count displayed 2>/dev/null || echo 0) )); }

# The mark of the program's own folder, as the install writes it: write_mark FOLDER.
mark_name=$(sed -n 's/.*kInstallMarkName = "\(.*\)";/\1/p' "$root/$build/generated/build_settings.h")
mark_line=$(sed -n 's/.*kInstallMarkLine = "\(.*\)";/\1/p' "$root/$build/generated/build_settings.h")
write_mark() { printf '%s\n' "$mark_line" > "$1/$mark_name"; }

# A fresh copy of this build at $work/installed/bin/mvr-fetchwell, marked as the program's
# own folder, which the self-update may replace.
install_copy() {
  rm -rf "$work/installed"
  mkdir -p "$work/installed/bin"
  cp "$app" "$work/installed/bin/mvr-fetchwell"
  write_mark "$work/installed"
}

# A release of this build made by scripts/package.sh with the test key, in the stand-in's
# update folder (which serves it under the version that the control names):
# make_update_package [tampered|exits|hangs|late|noexec|aborts]. The others are made by hand (with
# the folder's mark): "exits" holds a program that ends at once with 127, as one missing a
# library does; "hangs" one that runs but never takes the guard; "noexec" a program file that is no executable code at all (an ELF whose
# interpreter is missing); "late" one that waits 8 s and then runs a copy of this build that
# it carries (bin/mvr-fetchwell.bin); "aborts" runs that copy, which takes the guard and is
# aborted (SIGABRT) 4 s after it started.
make_update_package() {
  local out=$work/update
  rm -rf "$out" "$work"/.update.* && mkdir -p "$out"
  if [ "${1:-}" = exits ] || [ "${1:-}" = hangs ] || [ "${1:-}" = late ] || [ "${1:-}" = noexec ] ||
    [ "${1:-}" = aborts ]; then
    local src=$work/update-src
    rm -rf "$src" && mkdir -p "$src/bin"
    write_mark "$src"
    case $1 in
      exits) printf '#!/bin/sh\nexit 127\n' > "$src/bin/mvr-fetchwell" ;;
      hangs) printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > "$src/bin/mvr-fetchwell" ;;
      noexec)
        # This build with its interpreter's path made one that does not exist.
        cp "$app" "$src/bin/mvr-fetchwell"
        sed -i 's|/lib64/ld-linux-x86-64.so.2|/nonexistent/ld-x86-64.so.2|' "$src/bin/mvr-fetchwell" ;;
      late)
        printf '#!/bin/sh\nsleep 8\nexec "$0.bin" "$@"\n' > "$src/bin/mvr-fetchwell"
        cp "$app" "$src/bin/mvr-fetchwell.bin" ;;
      aborts)
        printf '#!/bin/sh\n(sleep 4; kill -ABRT $$) &\nexec "$0.bin" "$@"\n' > "$src/bin/mvr-fetchwell"
        cp "$app" "$src/bin/mvr-fetchwell.bin" ;;
    esac
    chmod +x "$src/bin/mvr-fetchwell"
    PACKAGE=$out/package.tar.gz
    tar -C "$src" -czf "$PACKAGE" .
    sign_update_package "$PACKAGE" 0.3.0
    return
  fi
  scripts/package.sh --build "$build" --key "$keys/update.key" --test-key \
    --url "https://127.0.0.1:$port/desktop/" --notes "Correzioni di prova" --out "$out" \
    > "$work/package.out" 2>&1 || { cat "$work/package.out"; return 1; }
  PACKAGE=$(ls "$out"/mvr-fetchwell-*.tar.gz)
  if [ "${1:-}" = tampered ]; then printf 'x' >> "$PACKAGE"; fi
}
