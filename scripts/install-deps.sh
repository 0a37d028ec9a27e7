#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs: with --run, only what building and running the
# program need (scripts/run.sh); without, that and everything the tests, checks, benchmarks and
# the Windows build need too (scripts/test.sh).
# Idempotent: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  # libraries of the program
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbusmenu-glib-dev
  libnotify-dev libsecret-1-dev libglib2.0-dev libpng-dev libarchive-dev
  # icons and the web interface's build
  librsvg2-bin nodejs npm
  # symbols of the interface (pause switch, folder buttons) that no other font draws
  fonts-noto-color-emoji
)
if [ "${1:-}" != --run ]; then
  APT_PACKAGES+=(
    # the clang-tidy step keeps its clean verdicts with a small script of its own
    python3
    # the linker and the compiler cache of the test builds (scripts/test.sh)
    mold ccache
    # tests and benchmarks
    brotli libcpp-httplib-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
    sqlite3 openssl minisign xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools dunst desktop-file-utils
    xdotool x11-utils imagemagick trayer webkit2gtk-driver libnotify-bin
    # style and static checks of the C++ code
    clang-format clang-tidy
    # the browser tests of the web interface
    chromium
    # the Windows build of the platform layer
    g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
  )
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come from another repository that already bundles npm
if [ ${#missing[@]} -gt 0 ] && command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the web interface and its tests, from the committed lockfile
if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.installed-lock
  if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
    cp web/package-lock.json "$stamp"
  fi
fi
