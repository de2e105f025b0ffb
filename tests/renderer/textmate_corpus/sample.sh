#!/usr/bin/env bash
set -euo pipefail
for f in "$@"; do
  if [ -f "$f" ]; then
    echo "file: ${f##*/} $(wc -l < "$f")" >&2
  fi
done
cat <<EOT
heredoc $HOME
EOT
