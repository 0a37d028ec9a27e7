#!/usr/bin/env bash
# Fails when a document names a file of the repository or a constant of the code that is not
# there. The documents point to the code for its values (sizes, names, limits) instead of
# copying them, so the pointers are what has to stay true. A constant is a name in backticks
# of the form kName (with or without its namespace), declared in a C++ file or a configured
# header. A path in backticks is looked up from the top of the repository,
# then below src/ (where includes start), web/ (the web interface's own paths) and tests/;
# addresses ("/..."), build trees ("build...", "<build>/..."), patterns and the files a build
# makes (those the repository ignores) are not files to point to.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t docs < <(git ls-files -- '*.md')
declare -A tracked
while IFS= read -r f; do
  tracked[$f]=1
  while [[ $f == */* ]]; do f=${f%/*}; tracked[$f]=1; done
done < <(git ls-files)
bad=0
for doc in "${docs[@]}"; do
  while IFS=: read -r line ref; do
    case $ref in /* | build* | \<* | *\** | *\{* | *...*) continue ;; esac
    found=0
    for base in "" src/ web/ tests/; do
      path=$(realpath -m --relative-to=. "$base$ref")
      if [ -n "${tracked[$path]:-}" ] || git check-ignore -q "$path" 2>/dev/null; then found=1; break; fi
    done
    if [ $found = 0 ]; then
      echo "$doc:$line: names \`$ref\`, which is not in the repository"
      bad=1
    fi
  done < <(grep -noE '`[A-Za-z0-9_./@+<>*{}-]+/[A-Za-z0-9_.@+*{}-]+\.[a-z]+`' "$doc" | tr -d '`' || true)
done
while IFS=: read -r doc line name; do
  name=${name//\`/}
  name=${name##*::}
  if ! git grep -qw -e "$name" -- '*.h' '*.cpp' '*.h.in'; then
    echo "$doc:$line: names the constant \`$name\`, which the code does not declare"
    bad=1
  fi
done < <(grep -noE '`(mvr::[a-z:]*)?k[A-Z][A-Za-z0-9]+`' "${docs[@]}" || true)
if [ $bad = 1 ]; then
  echo "check-docs: a document points to a file or a constant that is not there" >&2
  exit 1
fi
echo "documents point to files and constants that exist"
