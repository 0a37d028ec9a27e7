#!/usr/bin/env bash
# Measures the real program in the private desktop against the backend stand-in and writes
# the figures to docs/performance-e2e.md:
#   - time from the start of the process to the page running in the window (the page's first
#     command, restore_session, reaching the program), three starts;
#   - memory with the window shown and hidden 30 s, signed in after the first sync: PSS of
#     the program (native) and of its WebKit web and network processes, their total, and
#     the total RSS;
#   - CPU time used over one idle minute between polls, window shown and window hidden.
# Same environment as scripts/test-e2e.sh (MVR_E2E_BUILD, MVR_TEST_KEYS); MVR_MEASURE_OUT
# names another file for the figures.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -z "${MVR_IN_SERVICES:-}" ]; then
  exec scripts/with-services.sh bash "$0" "$@"
fi
source tests/e2e/lib.sh
idle_seconds=${MVR_MEASURE_IDLE:-60}
hidden_seconds=30

start_backend || exit 1

# The process and every descendant (the WebKit web and network processes).
tree_pids() {
  local p=$1 c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree_pids "$c"; done
}
# kB of a field of smaps_rollup summed over the tree.
tree_kb() {
  local sum=0 p v
  for p in $(tree_pids "$app_pid"); do
    v=$(awk -v f="$1:" '$1 == f {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null)
    sum=$((sum + ${v:-0}))
  done
  echo $sum
}
# PSS in kB of one role of the tree: native (the program itself), web, network or other
# (the WebKit processes are told apart by their command name).
role_kb() {
  local sum=0 p n v r
  for p in $(tree_pids "$app_pid"); do
    n=$(cat /proc/"$p"/comm 2>/dev/null)
    if [ "$p" = "$app_pid" ]; then r=native
    elif [[ $n == WebKitWebProces* ]]; then r=web
    elif [[ $n == WebKitNetworkPr* ]]; then r=network
    else r=other; fi
    [ "$r" = "$1" ] || continue
    v=$(awk '$1 == "Pss:" {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null)
    sum=$((sum + ${v:-0}))
  done
  echo $sum
}
# Processes outside the tree that map WebKit's library: PSS splits shared pages among them too,
# so other WebKit programs running at the same time make the figures smaller.
outside_webkit() {
  local ours n=0 p
  ours=" $(tree_pids "$app_pid" | tr '\n' ' ') "
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [[ $ours == *" $p "* ]] && continue
    grep -q libwebkit2gtk /proc/"$p"/maps 2>/dev/null && n=$((n + 1))
  done
  echo $n
}
# "native web network other" PSS in kB, and their total (one reading, so the parts add up).
roles_kb() { echo "$(role_kb native) $(role_kb web) $(role_kb network) $(role_kb other)"; }
sum_kb() { echo $(($1 + $2 + $3 + $4)); }
tree_names() {
  local p
  for p in $(tree_pids "$app_pid"); do echo "$(cat /proc/"$p"/comm 2>/dev/null)"; done | sort | uniq -c | awk '{printf "%s%s x%s", (NR>1?", ":""), $2, $1}'
}
# CPU ticks (user + system) summed over the tree.
tree_ticks() {
  local sum=0 p t
  for p in $(tree_pids "$app_pid"); do
    t=$(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null)
    sum=$((sum + ${t:-0}))
  done
  echo $sum
}
log_ns() {  # nanoseconds since the epoch of the first log line holding $1
  local ts
  ts=$(grep -F -m1 -- "$1" "$(log_file)" | cut -d' ' -f1)
  [ -n "$ts" ] && date -d "$ts" +%s%N
}

ctl reset >/dev/null
new_home
startup_ms=()
for run in 1 2 3; do
  start_app
  wait_for 60 page_ready || { echo "the page did not come up"; exit 1; }
  sleep 0.5
  ms=$(( ($(log_ns "comando dalla pagina: restore_session") - START_NS) / 1000000 ))
  startup_ms+=("$ms")
  if [ "$run" -lt 3 ]; then kill_app; rm -rf "$DATA/logs"; fi
done

if ! log_has "sessione ripristinata per"; then
  type_credentials
  wait_for 30 log_has "login ok per $email" || { echo "the sign-in did not succeed"; exit 1; }
fi
wait_for 60 log_has "mirror: " || { echo "no cycle ran"; exit 1; }
sleep 10
w=$(main_window)
shown_roles=$(roles_kb); shown_pss=$(sum_kb $shown_roles); shown_rss=$(tree_kb Rss); procs=$(tree_names)
shown_outside=$(outside_webkit)
cycles_before=$(log_count "mirror: ")
t0=$(tree_ticks); sleep "$idle_seconds"; t1=$(tree_ticks)
shown_cpu=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" 'BEGIN {printf "%.2f", d / hz / s * 100}')

"$xclose" "$w"
wait_for 10 window_hidden "$w"
sleep "$hidden_seconds"
hidden_roles=$(roles_kb); hidden_pss=$(sum_kb $hidden_roles); hidden_rss=$(tree_kb Rss); hidden_outside=$(outside_webkit)
t0=$(tree_ticks); sleep "$idle_seconds"; t1=$(tree_ticks)
hidden_cpu=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" 'BEGIN {printf "%.2f", d / hz / s * 100}')
cycles_during=$(( $(log_count "mirror: ") - cycles_before ))
kill_app

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
# A row of the memory table: label, "native web network other" kB, total PSS kB, total RSS kB.
memory_row() {
  local n w k o
  read -r n w k o <<<"$2"
  echo "| $1 | $(mib "$n") | $(mib "$w") | $(mib "$k") | $(mib "$o") | **$(mib "$3")** | $(mib "$4") |"
}
out=${MVR_MEASURE_OUT:-docs/performance-e2e.md}
cat > "$out" <<EOF
# Performance of the program, measured end to end

Measured with \`bash scripts/measure.sh\` on $(date -u +%Y-%m-%d) (UTC): the plain
RelWithDebInfo build (\`$build\`), in the private desktop of \`scripts/with-services.sh\`
(Xvfb 1600x1000, no window manager, XEmbed tray host), against the backend stand-in
on 127.0.0.1, $(nproc) processors ($(uname -m)), one run. The machine is shared with
other work, so the start times vary with its load.

| figure | value |
|---|---|
| start of the process to the page running in the window, three starts | ${startup_ms[0]} ms, ${startup_ms[1]} ms, ${startup_ms[2]} ms |
| CPU over ${idle_seconds} idle seconds between polls, window shown | ${shown_cpu} % of one core |
| CPU over ${idle_seconds} idle seconds between polls, window hidden | ${hidden_cpu} % of one core (goal: below 1 %) |

Memory, signed in after the first sync, in MiB: PSS by process, their total, and the total RSS.

| window | native | web | network | other | total PSS | total RSS |
|---|---|---|---|---|---|---|
$(memory_row "shown (goal: at most 180 MiB)" "$shown_roles" "$shown_pss" "$shown_rss")
$(memory_row "hidden ${hidden_seconds} s (goal: at most 150 MiB)" "$hidden_roles" "$hidden_pss" "$hidden_rss")

How each figure is taken:

- Start: from just before the process is launched to the timestamp of the log line of the
  page's first command (\`restore_session\`, sent when the page's script has run in the
  window); the first start is cold (fresh home, new WebKit cache), the other two warm.
- Memory: \`Pss\` and \`Rss\` of \`/proc/<pid>/smaps_rollup\` summed over the program and its
  descendants ($procs); PSS counts shared pages once across them, RSS counts them in each.
  PSS also splits shared pages with other processes of the machine that map them: at the
  two readings ${shown_outside} and ${hidden_outside} processes outside the program mapped
  WebKit's library (0 gives the figures of the program alone).
  "native" is the program's own process, "web" and "network" are WebKit's web and network
  processes, "other" any further descendant. The shown figure is taken 10 s after the
  first cycle's log line; the window is then hidden the way the close box does it
  (WM_DELETE_WINDOW) and ${hidden_seconds} s pass before the hidden figure.
- CPU: user plus system ticks of \`/proc/<pid>/stat\` over the same processes, before and
  after the idle span, divided by the span. The poll interval is the default 5 minutes and
  the first cycle had ended before the spans began; ${cycles_during} cycle(s) ran during them.
EOF
cat "$out"
