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
# With MVR_MEASURE_BASE=<build folder of another version> it compares memory instead: rounds
# of this build and of that one, one after the other in the same session (MVR_MEASURE_ROUNDS
# each, 3 unless told), and writes their table.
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
# kB of the pages the tree maps, each counted once however many processes map it: the PSS the
# tree reads when no other process shares its pages, so other programs' WebKit processes (which
# share WebKit's and Mesa's library pages and so lower the PSS) are left out of the reading.
# Needs the page frame numbers of /proc/<pid>/pagemap, which only root reads: else "-".
tree_own_kb() {
  [ "$(id -u)" = 0 ] || { echo -; return; }
  # shellcheck disable=SC2046
  perl -e '
    my %seen;
    for my $pid (@ARGV) {
      open(my $sm, "<", "/proc/$pid/smaps") or next;
      open(my $pm, "<:raw", "/proc/$pid/pagemap") or next;
      my ($lo, $hi);
      while (<$sm>) {
        if (/^([0-9a-f]+)-([0-9a-f]+) /) { ($lo, $hi) = (hex $1, hex $2); next; }
        next unless defined $lo && /^Rss:\s+(\d+)/;
        my $rss = $1; my ($from, $to) = ($lo, $hi); undef $lo;
        next unless $rss > 0;
        sysseek($pm, ($from >> 12) * 8, 0) or next;
        for (my $left = ($to - $from) >> 12; $left > 0;) {
          my $n = $left > 65536 ? 65536 : $left;
          my $got = sysread($pm, my $buf, $n * 8) or last;
          for my $e (unpack("Q<*", $buf)) {
            if ($e >> 63) { $seen{$e & 0x7fffffffffffff} = 1 }
            elsif (($e >> 62) & 1) { $seen{"swap" . ($e & 0x7fffffffffffff)} = 1 }
          }
          $left -= $got >> 3;
        }
      }
    }
    print scalar(keys %seen) * 4, "\n";' $(tree_pids "$app_pid")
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

# One round of the memory figures with one program: signed in after its first cycle, shown
# (10 s after the cycle) and hidden 30 s. Prints "shown PSS, shown own, hidden PSS, hidden own
# (kB), WebKit programs outside the tree at the two readings".
memory_round() {
  local w shown shown_own shown_out hidden hidden_own hidden_out
  APP_BIN=$1
  new_home
  start_app
  wait_for 60 page_ready || { echo "the page did not come up" >&2; failed=1; return 1; }
  sleep 2
  if ! log_has "sessione ripristinata per"; then
    type_credentials
    wait_for 30 log_has "login ok per $email" || { echo "the sign-in did not succeed" >&2; failed=1; return 1; }
  fi
  wait_for 60 log_has "mirror: " || { echo "no cycle ran" >&2; failed=1; return 1; }
  sleep 10
  w=$(main_window)
  shown=$(sum_kb $(roles_kb)); shown_own=$(tree_own_kb); shown_out=$(outside_webkit)
  "$xclose" "$w"
  wait_for 10 window_hidden "$w"
  sleep "$hidden_seconds"
  hidden=$(sum_kb $(roles_kb)); hidden_own=$(tree_own_kb); hidden_out=$(outside_webkit)
  kill_app
  unset APP_BIN
  echo "$shown $shown_own $hidden $hidden_own $shown_out $hidden_out"
}

if [ -n "${MVR_MEASURE_BASE:-}" ]; then
  base_app=$(cd "$MVR_MEASURE_BASE" && pwd)/src/shell/mvr-fetchwell
  [ -x "$base_app" ] || { echo "missing $base_app"; exit 1; }
  rounds=${MVR_MEASURE_ROUNDS:-3}
  ours=(); theirs=()
  for ((i = 1; i <= rounds; i++)); do
    memory_round "$app" > "$work/round" || exit 1; ours+=("$(cat "$work/round")"); echo "this build, round $i: ${ours[-1]}"
    memory_round "$base_app" > "$work/round" || exit 1; theirs+=("$(cat "$work/round")"); echo "base build, round $i: ${theirs[-1]}"
  done
  # min–max in MiB of field $1 over the rounds given after it.
  span() {
    local f=$1; shift
    printf '%s\n' "$@" | awk -v f="$f" '$f != "-" {v = $f / 1024; if (n++ == 0 || v < lo) lo = v; if (v > hi) hi = v}
      END {if (!n) printf "-"; else if (lo == hi) printf "%.1f", lo; else printf "%.1f–%.1f", lo, hi}'
  }
  outside=$(printf '%s\n' "${ours[@]}" "${theirs[@]}" | awk '{for (i = 5; i <= 6; i++) if ($i > m) m = $i} END {print m + 0}')
  out=${MVR_MEASURE_OUT:-/dev/stdout}
  cat > "$out" <<EOF
Memory, signed in after the first cycle, in MiB, $rounds rounds of each build taken one after
the other on $(date -u +%Y-%m-%d) (UTC); $(nproc) processors ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')).
"PSS" sums the program's process and its descendants; "own" counts each page they map once,
the PSS they read with no other program sharing their pages. Up to $outside processes outside
the program mapped WebKit's library at a reading.

| figure | this build, PSS | this build, own | base, PSS | base, own |
|---|---|---|---|---|
| window shown | $(span 1 "${ours[@]}") | $(span 2 "${ours[@]}") | $(span 1 "${theirs[@]}") | $(span 2 "${theirs[@]}") |
| window hidden ${hidden_seconds} s | $(span 3 "${ours[@]}") | $(span 4 "${ours[@]}") | $(span 3 "${theirs[@]}") | $(span 4 "${theirs[@]}") |
EOF
  [ "$out" = /dev/stdout ] || cat "$out"
  exit 0
fi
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
shown_roles=$(roles_kb); shown_pss=$(sum_kb $shown_roles); shown_rss=$(tree_kb Rss); procs=$(tree_names); shown_own=$(tree_own_kb)
shown_outside=$(outside_webkit)
cycles_before=$(log_count "mirror: ")
t0=$(tree_ticks); sleep "$idle_seconds"; t1=$(tree_ticks)
shown_cpu=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" 'BEGIN {printf "%.2f", d / hz / s * 100}')

"$xclose" "$w"
wait_for 10 window_hidden "$w"
sleep "$hidden_seconds"
hidden_roles=$(roles_kb); hidden_pss=$(sum_kb $hidden_roles); hidden_rss=$(tree_kb Rss); hidden_outside=$(outside_webkit); hidden_own=$(tree_own_kb)
t0=$(tree_ticks); sleep "$idle_seconds"; t1=$(tree_ticks)
hidden_cpu=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" 'BEGIN {printf "%.2f", d / hz / s * 100}')
cycles_during=$(( $(log_count "mirror: ") - cycles_before ))
kill_app

mib() { if [ "$1" = - ]; then echo -; else awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; fi; }
# A row of the memory table: label, "native web network other" kB, total PSS kB, total RSS kB,
# own kB.
memory_row() {
  local n w k o
  read -r n w k o <<<"$2"
  echo "| $1 | $(mib "$n") | $(mib "$w") | $(mib "$k") | $(mib "$o") | **$(mib "$3")** | $(mib "$5") | $(mib "$4") |"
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

| window | native | web | network | other | total PSS | own | total RSS |
|---|---|---|---|---|---|---|---|
$(memory_row "shown (goal: at most 200 MiB)" "$shown_roles" "$shown_pss" "$shown_rss" "$shown_own")
$(memory_row "hidden ${hidden_seconds} s (goal: at most 120 MiB)" "$hidden_roles" "$hidden_pss" "$hidden_rss" "$hidden_own")

How each figure is taken:

- Start: from just before the process is launched to the timestamp of the log line of the
  page's first command (\`restore_session\`, sent when the page's script has run in the
  window); the first start is cold (fresh home, new WebKit cache), the other two warm.
- Memory: \`Pss\` and \`Rss\` of \`/proc/<pid>/smaps_rollup\` summed over the program and its
  descendants ($procs); PSS counts shared pages once across them, RSS counts them in each.
  PSS also splits shared pages with other processes of the machine that map them: at the
  two readings ${shown_outside} and ${hidden_outside} processes outside the program mapped
  WebKit's library (0 gives the figures of the program alone). "own" leaves them out: it
  counts every page the program's processes map once (from the page frames of
  \`/proc/<pid>/pagemap\`, readable by root only), the PSS they read with nothing else
  sharing their pages.
  "native" is the program's own process, "web" and "network" are WebKit's web and network
  processes, "other" any further descendant. The shown figure is taken 10 s after the
  first cycle's log line; the window is then hidden the way the close box does it
  (WM_DELETE_WINDOW) and ${hidden_seconds} s pass before the hidden figure.
- CPU: user plus system ticks of \`/proc/<pid>/stat\` over the same processes, before and
  after the idle span, divided by the span. The poll interval is the default 5 minutes and
  the first cycle had ended before the spans began; ${cycles_during} cycle(s) ran during them.
EOF
cat "$out"
