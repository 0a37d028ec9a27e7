#!/usr/bin/env bash
# Fails when a source file includes a header of its own layer's neighbour or of a layer above
# it. The layers are the table under "## Layers" in docs/DEVELOPING.md: one row per level,
# bottom first, each naming its folders in backticks; a folder named with its parent
# (`shell/gtk`) is a layer of its own. A file may include headers of its own folder and of
# folders on a lower row; tests (*_test.cpp, test_*.h, *_testing.h) may also
# include the shared fixtures of tests/support ("support/...").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

levels=$(awk '
  /^## / { in_layers = ($0 == "## Layers") ; next }
  in_layers && /^\| *[0-9]+ *\|/ {
    split($0, cell, "|")
    level = cell[2] + 0
    rest = cell[3]
    while (match(rest, /`[a-z_]+(\/[a-z_]+)?`/)) {
      print substr(rest, RSTART + 1, RLENGTH - 2), level
      rest = substr(rest, RSTART + RLENGTH)
    }
  }' docs/DEVELOPING.md)
if [ -z "$levels" ]; then
  echo "check-includes: no layer table under \"## Layers\" in docs/DEVELOPING.md" >&2
  exit 2
fi

files=$( { find src -type f \( -name '*.h' -o -name '*.cpp' \); find manifest -type f \( -name '*.h' -o -name '*.cpp' \); } | sort)

# Every quoted include with a folder, as "file<TAB>line<TAB>included path".
includes=$(for f in $files; do
  grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$f" |
    sed -E "s@^([0-9]+):[^\"]*\"([a-z_]+/[^\"]*)\".*@$f\t\1\t\2@" || true
done)

awk -F'\t' -v levels="$levels" '
  BEGIN {
    n = split(levels, rows, "\n")
    for (i = 1; i <= n; i++) { split(rows[i], kv, " "); level[kv[1]] = kv[2] }
    bad = 0
  }
  # The layer of a path: its first folder, or its first two where the table names them.
  function layer_of(path, first,    seg, n) {
    n = split(path, seg, "/")
    if (n > first + 1 && ((seg[first] "/" seg[first + 1]) in level)) return seg[first] "/" seg[first + 1]
    return seg[first]
  }
  NF == 3 {
    file = $1; line = $2; dep = layer_of($3, 1)
    n = split(file, part, "/")
    own = (part[1] == "src") ? layer_of(file, 2) : part[1]
    name = part[n]
    is_test = (name ~ /_test\.cpp$/ || name ~ /^test_.*\.h$/ || name ~ /_testing\.h$/)
    if (!(own in level)) { printf "%s: folder \"%s\" is not in the layer table\n", file, own; bad = 1; next }
    if (dep == own) next
    if (dep == "support" && is_test) next
    if (!(dep in level)) { printf "%s:%s: includes \"%s/...\", a folder that is not in the layer table\n", file, line, dep; bad = 1; next }
    if (level[dep] >= level[own]) {
      printf "%s:%s: %s (level %d) includes %s (level %d)\n", file, line, own, level[own], dep, level[dep]
      bad = 1
    }
  }
  END { exit bad }' <<<"$includes" || {
  echo "check-includes: includes against the layer order of docs/DEVELOPING.md" >&2
  exit 1
}
echo "includes follow the layer order"

# System headers and calls only where scripts/system-headers.allowed says.
bash scripts/check-system-headers.sh
