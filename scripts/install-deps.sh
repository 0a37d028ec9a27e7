#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, run and test the program.
# Idempotent: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  # the linker of the test builds (scripts/test.sh)
  mold
  # the compiler cache of the test builds
  ccache
  # libraries of the program
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libbrotli-dev brotli libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbusmenu-glib-dev
  libnotify-dev libsecret-1-dev libglib2.0-dev libpng-dev libarchive-dev
  # tests and benchmarks
  libcpp-httplib-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  sqlite3 openssl minisign xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools dunst desktop-file-utils
  xdotool x11-utils imagemagick trayer webkit2gtk-driver libnotify-bin
  # style and static checks of the C++ code
  clang-format clang-tidy
  # icons, the web interface's build and browser tests
  librsvg2-bin chromium nodejs npm
  # symbols of the interface (pause switch, folder buttons) that no other font draws
  fonts-noto-color-emoji
  # the Windows build of the platform layer
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
)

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
