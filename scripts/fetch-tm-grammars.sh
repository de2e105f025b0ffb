#!/usr/bin/env bash
# Fetches the TextMate grammars that code highlighting embeds, from a pinned npm
# package, checks the package against its known checksum and keeps a subset of
# permissively licensed (MIT, BSD) grammars.
#
#   scripts/fetch-tm-grammars.sh <out-dir>
#
# Writes <out-dir>/tm-grammars.json: one JSON object from grammar name to the
# grammar as the package ships it (or as we wrote it), and <out-dir>/grammar-notices.txt: the
# package's licence and the notices of the grammars kept, which ship with the
# binaries that embed them. The tarball is cached under
# $ZARVO_FETCH_CACHE (default: build/.cache in the checkout).
set -euo pipefail

PACKAGE=tm-grammars
VERSION=1.32.22
SHA256=6d75b2699fe65499bfb81d7e002d79116f2e9d56c417d3fcdd128c239db9e1b1
# The package's own index gives each grammar's licence; the build stops if one
# of these is not under a licence of LICENCES. The package states no licence
# for its YAML and TOML grammars, so those are our own, in OWN_GRAMMARS.
GRAMMARS=(typescript tsx javascript jsx python json shellscript c cpp rust go java css sql diff html csharp kotlin
  swift lua xml ini make regexp docker markdown php ruby perl r scala powershell plsql haskell
  cmake graphql latex tex dart zig nix proto vue html-derivative svelte objective-c dotenv groovy clojure erlang
  fsharp julia ocaml fish bat scss)
LICENCES=(MIT BSD-2-Clause BSD-3-Clause Apache-2.0)
OWN_GRAMMARS=(yaml toml)

out_dir=${1:?usage: fetch-tm-grammars.sh <out-dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${ZARVO_FETCH_CACHE:-$root/build/.cache}/npm
# shellcheck source=scripts/npm-package.sh
source "$root/scripts/npm-package.sh"
tarball=$(fetch_npm_package "$PACKAGE" "$VERSION" "$SHA256" "$cache")
mkdir -p "$out_dir"

unpack=$(mktemp -d "$out_dir/unpack.XXXXXX")
tar -xzf "$tarball" -C "$unpack"
python3 - "$unpack/package" "${LICENCES[*]}" "${GRAMMARS[*]}" <<'PY'
import re, sys
package, allowed, names = sys.argv[1], set(sys.argv[2].split()), sys.argv[3].split()
# index.js lists one object per grammar, its fields one a line.
licence = {}
for entry in re.split(r"\n  \{\n", open(f"{package}/index.js", encoding="utf-8").read())[1:]:
    name = re.search(r"^    name: '([^']*)',$", entry, re.M)
    found = re.search(r"^    license: '([^']*)',$", entry, re.M)
    if name:
        licence.setdefault(name.group(1), found.group(1) if found else None)
refused = [f"{n} ({licence.get(n)})" for n in names if licence.get(n) not in allowed]
if refused:
    sys.exit("grammars not under a permissive licence in the package's index: " + ", ".join(refused))
PY
python3 - "$unpack/package/grammars" "$root/src/commands/renderer/grammars" "$out_dir/tm-grammars.json.tmp" \
  "${OWN_GRAMMARS[*]}" "${GRAMMARS[@]}" <<'PY'
import json, sys
folder, own_folder, out, own, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), sys.argv[5:]
bundle = {name: json.load(open(f"{folder}/{name}.json", encoding="utf-8")) for name in names}
for name in own:
    if name in bundle:
        sys.exit(f"{name} is both ours and the package's")
    bundle[name] = json.load(open(f"{own_folder}/{name}.json", encoding="utf-8"))
with open(out, "w", encoding="utf-8") as f:
    json.dump(bundle, f, ensure_ascii=False, separators=(",", ":"))
PY
python3 - "$unpack/package" "$out_dir/grammar-notices.txt.tmp" "${GRAMMARS[@]}" <<'PY'
import re, sys
package, out, names = sys.argv[1], sys.argv[2], set(sys.argv[3:])
notice = open(f"{package}/NOTICE", encoding="utf-8").read()
# The package's notice is one section per group of grammar files, each opened
# by a line of "=" and a "Files:" line; only the groups of grammars kept go.
sections = re.split(r"\n(?==+\nFiles:)", notice)
kept = []
for section in sections[1:]:
    files = re.match(r"=+\nFiles:\s*(.*)", section).group(1)
    covered = names & {f.strip().removesuffix(".json") for f in files.split(",")}
    if covered:
        kept.append(section.rstrip() + "\n")
        names -= covered
if names:
    sys.exit("no notice found for the grammars " + ", ".join(sorted(names)))
with open(out, "w", encoding="utf-8") as f:
    f.write("The code highlighting grammars built into this program, but its own YAML and TOML\n"
            "grammars, come from the npm package tm-grammars, under the licence below; the grammars\n"
            "themselves are under the notices that follow it.\n\n")
    f.write(open(f"{package}/LICENSE", encoding="utf-8").read().rstrip() + "\n\n")
    f.write("".join(kept))
PY
mv "$out_dir/grammar-notices.txt.tmp" "$out_dir/grammar-notices.txt"
mv "$out_dir/tm-grammars.json.tmp" "$out_dir/tm-grammars.json"
rm -rf "$out_dir/grammars"
mv "$unpack/package/grammars" "$out_dir/grammars"
rm -rf "$unpack"
