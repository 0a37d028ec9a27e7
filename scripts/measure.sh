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
# With MVR_MEASURE_BASE="<build folder> ..." (each folder or "label=folder") it compares
# memory instead: rounds of this build and of each folder's, in turns in the same session
# (MVR_MEASURE_ROUNDS each, 3 unless told), and writes the median and range of each reading:
# shown after the first cycle, hidden, shown again from the tray and hidden again.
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

# A reading of the tree: "PSS own outside" (kB, kB or "-", WebKit programs outside the tree).
reading() { echo "$(sum_kb $(roles_kb)) $(tree_own_kb) $(outside_webkit)"; }

# One round of the memory figures with one program: signed in after its first cycle, shown
# (10 s after the cycle), hidden 30 s by the close box, shown again as a user does it (the
# tray icon's menu, "Show window"; the menu's opening makes the view ahead) 10 s after its
# page started, and hidden 30 s again. Prints the four readings' "PSS own outside" in that
# order.
memory_round() {
  local w shown hidden again hidden2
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
  shown=$(reading)
  "$xclose" "$w"
  wait_for 10 window_hidden "$w"
  sleep "$hidden_seconds"
  hidden=$(reading)
  log_mark
  tray_pick_from_end 7 >&2 || { failed=1; return 1; }  # "Show window"
  wait_window_mapped 10 "$w" >&2 || { failed=1; return 1; }
  wait_for 30 log_has_since "comando dalla pagina: restore_session" || { echo "no page after the show" >&2; failed=1; return 1; }
  sleep 10
  again=$(reading)
  "$xclose" "$w"
  wait_for 10 window_hidden "$w"
  sleep "$hidden_seconds"
  hidden2=$(reading)
  kill_app
  unset APP_BIN
  echo "$shown $hidden $again $hidden2"
}

if [ -n "${MVR_MEASURE_BASE:-}" ]; then
  # This build and each build folder named, "label=folder" or a folder (labelled by its name).
  labels=("this build"); apps=("$app")
  for b in $MVR_MEASURE_BASE; do
    if [[ $b == *=* ]]; then labels+=("${b%%=*}"); b=${b#*=}; else labels+=("$(basename "$b")"); fi
    a=$(cd "$b" && pwd)/src/shell/mvr-fetchwell
    [ -x "$a" ] || { echo "missing $a"; exit 1; }
    apps+=("$a")
  done
  rounds=${MVR_MEASURE_ROUNDS:-3}
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  started=$(date -u '+%Y-%m-%d %H:%M')
  for ((i = 1; i <= rounds; i++)); do
    for ((k = 0; k < ${#apps[@]}; k++)); do
      memory_round "${apps[$k]}" > "$work/round" || exit 1
      cat "$work/round" >> "$work/rounds-$k"
      echo "${labels[$k]}, round $i: $(cat "$work/round") (load $(cut -d' ' -f1 /proc/loadavg))"
    done
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  # Median and range in MiB of field $1 of the rounds in file $2.
  median_range() {
    awk -v f="$1" '$f != "-" {print $f / 1024}' "$2" | sort -g | awk '{v[NR] = $1}
      END {if (!NR) {printf "-"; exit}
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f (%.1f–%.1f)", m, v[1], v[NR]}'
  }
  outside=$(cat "$work"/rounds-* | awk '{for (i = 3; i <= 12; i += 3) if ($i > m) m = $i} END {print m + 0}')
  row() {  # label, first field of the reading
    local line="| $1 |" k
    for ((k = 0; k < ${#apps[@]}; k++)); do
      line+=" $(median_range "$2" "$work/rounds-$k") | $(median_range "$(($2 + 1))" "$work/rounds-$k") |"
    done
    echo "$line"
  }
  head="| reading |"; rule="|---|"
  for l in "${labels[@]}"; do head+=" $l, PSS | $l, own |"; rule+="---|---|"; done
  out=${MVR_MEASURE_OUT:-/dev/stdout}
  cat > "$out" <<EOF
Memory, signed in after the first cycle, in MiB: median (range) of $rounds rounds of each
build, the builds in turns, from $started UTC on; $(nproc --all) processors ($(lscpu | sed -n 's/^Model name: *//p' | head -1)),
the run on processors $(taskset -pc $$ | sed 's/.*: //'); load average $load_before before, $load_after after.
"PSS" sums the program's process and its descendants; "own" counts each page they map once,
the PSS they read with no other program sharing their pages. Up to $outside processes outside
the program mapped WebKit's library at a reading.

$head
$rule
$(row "window shown, 10 s after the first cycle" 1)
$(row "window hidden ${hidden_seconds} s" 4)
$(row "shown again from the tray, 10 s after its page" 7)
$(row "hidden ${hidden_seconds} s again" 10)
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
