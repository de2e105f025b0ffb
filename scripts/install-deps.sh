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
  libpoppler-cpp-dev poppler-utils libvips-dev libvips-tools libopenexr-dev media-types fd-find
  fzf
  libpulse-dev pulseaudio pulseaudio-utils espeak-ng zip
)
# The benchmarks' references beside the local HTTP API (a static server and
# a load generator) and beside the photo thumbnail (ImageMagick), wanted only
# by `make bench`.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(nginx-light wrk imagemagick)
fi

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
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The sandbox runs on Node.js 20 or later (its permission flags); older
# releases, Debian 12's own 18 among them, refuse them. Where the system's is
# older, take the official build that the npm registry publishes as a package,
# check it against the checksum pinned here, and keep it where the build's
# configure step looks for it (cmake/sidecar_node.cmake) to place beside the
# program.
NODE_PIN=20.20.2
declare -A NODE_INTEGRITY=(
  [x64]="sha512-PeHQM8wAdmHtZA1mBocygZxs5LiUWtsJezQTkBd0iY987KpGrD1O2tVEydvMZiuXceRanxt7rjTnDEBwOPujoQ=="
  [arm64]="sha512-LCXJnNTFiyGuYBw2gZSI5OBFMbkjAPt8sqD/NKrWoE2QmDgSubTqFng6GaNJ9EJ8HpxBMGcWWpbbcs4Vo+CnGg=="
)
node_major() { "$1" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
node_cache="${XDG_CACHE_HOME:-$HOME/.cache}/zarvo-node"
kept="$node_cache/$NODE_PIN/bin/node"
system_node=$(command -v node || command -v nodejs || true)
if [ -n "$system_node" ] && [ "$(node_major "$system_node")" -ge 20 ]; then
  exit 0
fi
if [ -x "$kept" ] && [ "$(node_major "$kept")" -ge 20 ]; then
  exit 0
fi
refuse() {
  echo "error: the code sandbox needs Node.js 20 or later; found ${system_node:-none}." >&2
  echo "  $1" >&2
  echo "  Install Node.js 20 or later yourself and run the build with ZARVO_NODE=/path/to/node in its environment" >&2
  echo "  (cmake -DZARVO_NODE=...), or run this script again." >&2
  exit 1
}
case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  *) refuse "No Node.js build is pinned for $(uname -m)." ;;
esac
command -v npm >/dev/null 2>&1 || refuse "npm, which fetches it, is missing."
echo "Node.js $NODE_PIN for the sandbox: fetching node-linux-$arch from the npm registry"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "node-linux-$arch@$NODE_PIN" >/dev/null) || refuse "Fetching node-linux-$arch@$NODE_PIN failed."
tarball="$work/node-linux-$arch-$NODE_PIN.tgz"
[ -f "$tarball" ] || refuse "npm pack left no $tarball."
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
[ "$got" = "${NODE_INTEGRITY[$arch]}" ] || refuse "node-linux-$arch@$NODE_PIN does not match its pinned checksum."
mkdir -p "$work/unpacked" "$node_cache"
tar -xzf "$tarball" -C "$work/unpacked" package/bin/node package/LICENSE
[ "$(node_major "$work/unpacked/package/bin/node")" -ge 20 ] || refuse "The fetched Node.js does not run here."
# Into place whole: a build that configures meanwhile sees it complete or not at all.
rm -rf "$node_cache/$NODE_PIN.partial"
mv "$work/unpacked/package" "$node_cache/$NODE_PIN.partial"
rm -rf "${node_cache:?}/$NODE_PIN"
mv "$node_cache/$NODE_PIN.partial" "$node_cache/$NODE_PIN"
echo "Node.js $NODE_PIN kept at $kept"
