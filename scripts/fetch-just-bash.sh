#!/usr/bin/env bash
# Installs just-bash, the shell interpreter that zarvo_bash runs under the
# sidecar Node.js, with its whole dependency tree pinned by
# scripts/just-bash/package-lock.json (every package checked against its
# recorded integrity, no install scripts run).
#
#   scripts/fetch-just-bash.sh <scripts-dir>
#
# Leaves <scripts-dir>/node_modules holding just-bash and its dependencies. The
# tree is built in a temporary folder beside it and renamed into place, so a
# parallel or interrupted build never sees half a package.
set -euo pipefail

scripts_dir=${1:?usage: fetch-just-bash.sh <scripts-dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
pinned=$root/scripts/just-bash
bundle=node_modules/just-bash/dist/bundle/index.js
mkdir -p "$scripts_dir"

# Already in place and matching the lock file: nothing to do.
stamp=$scripts_dir/node_modules/.zarvo-lock-sha256
want=$(sha256sum "$pinned/package-lock.json" | cut -d' ' -f1)
if [ -f "$scripts_dir/$bundle" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

work=$(mktemp -d "$scripts_dir/just-bash.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$pinned/package.json" "$pinned/package-lock.json" "$work/"
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
[ -f "$work/$bundle" ] || { echo "just-bash bundle missing after install" >&2; exit 1; }
echo "$want" > "$work/node_modules/.zarvo-lock-sha256"

# Swap the finished tree in: rename is atomic; the old tree goes afterwards.
old=""
if [ -e "$scripts_dir/node_modules" ]; then
  old=$(mktemp -d "$scripts_dir/old.XXXXXX")
  mv "$scripts_dir/node_modules" "$old/"
fi
mv "$work/node_modules" "$scripts_dir/node_modules"
[ -n "$old" ] && rm -rf "$old"
exit 0
