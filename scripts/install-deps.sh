#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Zarvo needs.
# Idempotent; does nothing (quickly) when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-16 libclang-rt-16-dev
  nlohmann-json3-dev libfmt-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libre2-dev libpcre2-dev libboost-dev libcpp-httplib-dev libicu-dev libxxhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libbrotli-dev libx11-dev libgdk-pixbuf-2.0-dev xvfb xauth xdg-utils fonts-dejavu-core
  nodejs npm bubblewrap
  b3sum patch ripgrep
  libyaml-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev cmark-gfm libgumbo-dev libonig-dev
  libsecret-1-dev gnome-keyring dbus libzip-dev unzip
  python3-numpy sqlite3
  libpoppler-cpp-dev poppler-utils libvips-dev media-types fd-find
  fzf
  libpulse-dev pulseaudio pulseaudio-utils espeak-ng zip
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node.js may come from outside Debian's packages; a working node and npm will do.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]}")
fi
# The sandbox needs Node.js 20 or later (its permission model); older
# releases, Debian's 18 among them, refuse the flags it starts with.
if command -v node >/dev/null 2>&1; then
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  [ "$node_major" -ge 20 ] || echo "warning: Node.js $node_major found; the sandbox needs Node.js 20 or later" >&2
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
