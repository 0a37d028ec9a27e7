#!/usr/bin/env bash
# Fails when a C++ file includes a system header, or calls a Linux- or glibc-only function,
# in a place scripts/system-headers.allowed does not name. That list is the one place where
# the seam between the program and the operating system is written down:
#   system <group> <header pattern>...   headers that count as the system's, by group
#   watch <call>...                      calls only Linux or glibc has
#   <path pattern> <what> <reason>       a place that may use a group, a header pattern, a
#                                        call ("name()") or every watched call ("calls"), and why
# Patterns are shell patterns with extglob ("*" also crosses "/"); a header pattern is
# written in angle brackets. Lines starting with "#" are comments.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
list=scripts/system-headers.allowed

system=() group_of=() watch=() places=() what=()
while read -r first second rest; do
  case $first in
    '' | '#'*) continue ;;
    system)
      read -ra more <<<"$rest"
      for p in "${more[@]}"; do system+=("$p"); group_of+=("$second"); done ;;
    watch) read -ra more <<<"$rest"; watch+=("$second" "${more[@]}") ;;
    *)
      if [ -z "$rest" ]; then
        echo "$list: \"$first $second\" gives no reason" >&2
        exit 2
      fi
      places+=("$first") what+=("$second") ;;
  esac
done <"$list"

allowed() { # file, "<header>" or "call()", the header's group
  local i
  for i in "${!places[@]}"; do
    # shellcheck disable=SC2053 # the list holds patterns
    [[ $1 == ${places[$i]} ]] || continue
    if [[ $2 == ${what[$i]} || ${3:-} == "${what[$i]}" ]]; then return 0; fi
  done
  return 1
}

group= # the group of a system header, set by is_system
is_system() { # "<header>"
  local i
  for i in "${!system[@]}"; do
    # shellcheck disable=SC2053
    if [[ $1 == ${system[$i]} ]]; then group=${group_of[$i]}; return 0; fi
  done
  return 1
}

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.h' '*.hpp' | sort -u)
calls=$(IFS='|'; echo "${watch[*]}")
bad=0
# A place that names no file any more is a stale line: the list stays true to the code.
for i in "${!places[@]}"; do
  found=0
  for file in "${files[@]}"; do
    # shellcheck disable=SC2053
    if [[ $file == ${places[$i]} ]]; then found=1; break; fi
  done
  if [ $found = 0 ]; then
    echo "$list: \"${places[$i]} ${what[$i]}\" names no file of the repository"
    bad=1
  fi
done
for file in "${files[@]}"; do
  while IFS=: read -r line header; do
    is_system "$header" || continue
    if ! allowed "$file" "$header" "$group"; then
      echo "$file:$line: includes $header ($group), which $list does not allow here"
      bad=1
    fi
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]+>' "$file" |
    sed -E 's/^([0-9]+):.*(<[^>]+>)$/\1:\2/' || true)
  [ -n "$calls" ] || continue
  while IFS=: read -r line call; do
    call=${call#SYS_}
    call=${call%%[!A-Za-z0-9_]*}
    if ! allowed "$file" "$call()" calls; then
      echo "$file:$line: calls $call, which $list does not allow here"
      bad=1
    fi
  done < <(grep -noE "\b(SYS_)?($calls)\b[[:space:]]*[(,]" "$file" || true)
done

if [ $bad = 1 ]; then
  echo "check-system-headers: system headers or calls outside the places $list names" >&2
  exit 1
fi
echo "system headers and calls stay in their places"
