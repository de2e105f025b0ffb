# Sourced by the fetch scripts: a pinned npm package, fetched once into a cache
# and checked against its known checksum.
#
#   fetch_npm_package <package> <version> <sha256> <cache-dir>
#
# Prints the path of the checked tarball; fails when the registry's copy does
# not match the checksum.
fetch_npm_package() {
  local package=$1 version=$2 sha256=$3 cache=$4
  local tarball=$cache/$package-$version.tgz
  checksum_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$sha256" ]; }
  mkdir -p "$cache"
  if ! checksum_ok "$tarball"; then
    local work
    work=$(mktemp -d "$cache/fetch.XXXXXX")
    (cd "$work" && npm pack --silent "$package@$version" >/dev/null)
    if ! checksum_ok "$work/$package-$version.tgz"; then
      rm -rf "$work"
      echo "$package@$version does not match its pinned checksum" >&2
      return 1
    fi
    mv "$work/$package-$version.tgz" "$tarball"
    rm -rf "$work"
  fi
  echo "$tarball"
}
