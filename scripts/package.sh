#!/usr/bin/env bash
# Makes a release of the Linux program the way its self-update takes it:
#   mvr-fetchwell-<version>-linux-x86_64.tar.gz          the installed folder's contents
#   mvr-fetchwell-<version>-linux-x86_64.tar.gz.minisig  its minisign signature
#   latest.json                                          the release description
# Publish the archive at the address given with --url and latest.json at
# <platform address>/desktop/latest.json.
#
#   scripts/package.sh --key FILE --url URL [--build DIR] [--notes TEXT | --notes-file FILE]
#                      [--out DIR] [--test-key]
#
# --key       the minisign secret key (kept outside the project; minisign asks for its password)
# --url       the HTTPS address the archive will have; one ending in "/" gets the archive's name
# --build     the build folder (default: build); it is brought up to date first
# --out       where the three files go (default: <build>/release)
# --test-key  allows the test key of scripts/make-test-keys.sh and a test build (for tests only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

key="" url="" build=$root/build notes="" out="" test_key=0
die() { echo "package.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case $1 in
    --key) key=${2:-}; shift 2 ;;
    --url) url=${2:-}; shift 2 ;;
    --build) build=${2:-}; shift 2 ;;
    --notes) notes=${2:-}; shift 2 ;;
    --notes-file) notes=$(cat -- "${2:?}"); shift 2 ;;
    --out) out=${2:-}; shift 2 ;;
    --test-key) test_key=1; shift ;;
    *) die "unknown argument: $1 (see the head of this script)" ;;
  esac
done

if [ -z "$key" ]; then
  echo "package.sh: no signing key: give the release's minisign secret key with --key FILE." >&2
  echo "The key is never kept in the project; nothing was made." >&2
  exit 2
fi
[ -r "$key" ] || die "cannot read the key $key"
key=$(realpath -- "$key")
if [ "$test_key" = 0 ]; then
  case $key in
    "$root"/build-test/*) die "$key is a test key: a release is signed with the release key (--test-key for tests)" ;;
    "$root"/*) die "$key lies inside the project: keep the release key outside it" ;;
  esac
  head -n 1 -- "$key" | grep -q "mvr-fetchwell test key" &&
    die "$key is a test key: a release is signed with the release key (--test-key for tests)"
fi
case $url in
  https://?*) ;;
  *) die "the package address must be an https:// URL (--url)" ;;
esac
command -v minisign >/dev/null || die "minisign is missing (scripts/install-deps.sh installs it)"

[ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder (cmake -S . -B $build)"
cmake --build "$build"
settings=$build/generated/build_settings.h
setting() { sed -n "s/.*$1 = \"\\(.*\\)\";/\\1/p" "$settings"; }
version=$(setting kVersion)
pubkey=$(setting kUpdatePubkey)
[ -n "$version" ] || die "no version in $settings"
if [ "$test_key" = 0 ] && grep -q '^MVR_EXTRA_ROOT_CA:FILEPATH=.' "$build/CMakeCache.txt"; then
  die "$build is a test build (MVR_EXTRA_ROOT_CA is set): a release is built without it"
fi

name=mvr-fetchwell-$version-linux-x86_64.tar.gz
case $url in */) url=$url$name ;; esac
out=${out:-$build/release}
mkdir -p "$(dirname -- "$out")"
out=$(cd "$(dirname -- "$out")" && pwd)/$(basename -- "$out")
outdir=${out%/*}
base=${out##*/}

# The release folder is a link to a folder that holds one whole release. The new release is
# made in a new folder beside it (the earlier release's other files linked into it) and the
# link is switched to it with one rename once all three files are written and the signature
# verifies: at every instant the folder is one release, the earlier or the new one, and a
# failed or interrupted run leaves the earlier one as it was.
stage=$(mktemp -d)
made=$(mktemp -d "$outdir/.$base.XXXXXX")
trap 'rm -rf "$stage" "$made" "$outdir/.$base.link.$$"' EXIT
archive=$made/$name

# The installed folder, as cmake --install lays it out.
cmake --install "$build" --prefix "$stage/prefix" --strip >/dev/null
folder=$stage/prefix/lib/mevrano-fetchwell
[ -x "$folder/bin/mvr-fetchwell" ] || die "the install left no program in $folder"
# The mark of the program's own folder: the self-update replaces only a folder that holds it,
# so the release carries it into the folder it installs.
mark=$(setting kInstallMarkName)
[ -n "$mark" ] && [ "$(head -n 1 -- "$folder/$mark" 2>/dev/null)" = "$(setting kInstallMarkLine)" ] ||
  die "the install left no mark of the program's folder ($mark) in $folder"
tar -C "$folder" --sort=name --owner=0 --group=0 --numeric-owner -czf "$archive" .

minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "mvr-fetchwell $version linux-x86_64"
# What the program itself will check: the signature against the key it was built with.
printf '%s' "$pubkey" | base64 -d > "$stage/update.pub" 2>/dev/null || true
if ! minisign -V -q -p "$stage/update.pub" -m "$archive" -x "$archive.minisig" >/dev/null 2>&1; then
  die "the signature does not verify with the build's update key (MVR_UPDATE_PUBKEY): that program would drop the package"
fi

json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  if [[ $s =~ [[:cntrl:]] ]]; then die "control characters in a text of the release description"; fi
  printf '"%s"' "$s"
}
{
  printf '{\n  "version": %s,\n' "$(json_string "$version")"
  [ -z "$notes" ] || printf '  "notes": %s,\n' "$(json_string "$notes")"
  printf '  "pub_date": "%s",\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf '  "platforms": {\n    "linux-x86_64-archive": {\n'
  printf '      "url": %s,\n' "$(json_string "$url")"
  printf '      "signature": "%s"\n' "$(base64 -w0 "$archive.minisig")"
  printf '    }\n  }\n}\n'
} > "$made/latest.json"

# What else the earlier release folder held stays in the new one.
if [ -d "$out" ]; then
  for f in "$out"/* "$out"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    [ -e "$made/${f##*/}" ] || cp -a -- "$f" "$made/"
  done
fi
chmod 755 "$made"
# No interrupt between the switch and the note that the new folder is the release now.
trap '' INT TERM HUP
earlier=""
if [ -L "$out" ]; then
  earlier=$(readlink -- "$out")
elif [ -d "$out" ]; then
  # A release folder of an earlier version of this script: moved aside once, for the link.
  earlier=.$base.earlier.$$
  mv -T -- "$out" "$outdir/$earlier"
fi
ln -s -- "${made##*/}" "$outdir/.$base.link.$$"
mv -T -- "$outdir/.$base.link.$$" "$out"
made=""
trap - INT TERM HUP
case $earlier in .$base.*) rm -rf -- "${outdir:?}/$earlier" ;; esac
archive=$out/$name

echo "release $version:"
echo "  $archive  ->  $url"
echo "  $archive.minisig"
echo "  $out/latest.json  ->  <platform address>/desktop/latest.json"
