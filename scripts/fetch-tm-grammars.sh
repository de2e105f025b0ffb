#!/usr/bin/env bash
# Fetches the TextMate grammars that code highlighting embeds, from a pinned npm
# package, checks the package against its known checksum and keeps a subset of
# permissively licensed (MIT, BSD) grammars.
#
#   scripts/fetch-tm-grammars.sh <out-dir>
#
# Writes <out-dir>/tm-grammars.json: one JSON object from grammar name to the
# grammar as the package ships it. The tarball is cached under
# $ZARVO_FETCH_CACHE (default: build/.cache in the checkout).
set -euo pipefail

PACKAGE=tm-grammars
VERSION=1.32.22
SHA256=6d75b2699fe65499bfb81d7e002d79116f2e9d56c417d3fcdd128c239db9e1b1
# Each of these is MIT-licensed in the package's own index, but haskell, which
# is under the 3-clause BSD licence. The package states no licence for its YAML
# and TOML grammars, so they stay out.
GRAMMARS=(typescript tsx javascript jsx python json shellscript c cpp rust go java css sql diff html csharp kotlin
  swift lua xml ini make regexp docker markdown php ruby perl r scala powershell plsql haskell)

out_dir=${1:?usage: fetch-tm-grammars.sh <out-dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${ZARVO_FETCH_CACHE:-$root/build/.cache}/npm
# shellcheck source=scripts/npm-package.sh
source "$root/scripts/npm-package.sh"
tarball=$(fetch_npm_package "$PACKAGE" "$VERSION" "$SHA256" "$cache")
mkdir -p "$out_dir"

unpack=$(mktemp -d "$out_dir/unpack.XXXXXX")
tar -xzf "$tarball" -C "$unpack"
python3 - "$unpack/package/grammars" "$out_dir/tm-grammars.json.tmp" "${GRAMMARS[@]}" <<'PY'
import json, sys
folder, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
bundle = {name: json.load(open(f"{folder}/{name}.json", encoding="utf-8")) for name in names}
with open(out, "w", encoding="utf-8") as f:
    json.dump(bundle, f, ensure_ascii=False, separators=(",", ":"))
PY
mv "$out_dir/tm-grammars.json.tmp" "$out_dir/tm-grammars.json"
rm -rf "$out_dir/grammars"
mv "$unpack/package/grammars" "$out_dir/grammars"
rm -rf "$unpack"
