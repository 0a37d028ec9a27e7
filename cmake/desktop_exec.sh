# desktop_exec PATH: prints the value of a desktop entry's Exec key that starts the one
# program PATH, as the program writes it for itself: quoted, with " ` $ \ escaped and %
# doubled, then escaped again as a desktop entry string (\ doubled, newline, tab and carriage
# return as \n, \t, \r). One character at a time, so that any byte of a path, a newline
# included, comes through.
desktop_exec() {
  rest=$1
  out='"'
  nl='
'
  tab=$(printf '\t')
  cr=$(printf '\r')
  while [ -n "$rest" ]; do
    c=${rest%"${rest#?}"}
    rest=${rest#?}
    case $c in
      '"' | '`' | '$') out="$out\\\\$c" ;;
      '\') out="$out\\\\\\\\" ;;
      %) out="$out%%" ;;
      "$nl") out="$out\\n" ;;
      "$tab") out="$out\\t" ;;
      "$cr") out="$out\\r" ;;
      *) out="$out$c" ;;
    esac
  done
  printf '%s"' "$out"
}
