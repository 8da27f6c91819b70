#!/usr/bin/env bash
# Lists every function of the tool's own sources (base, env, commit, steps, records,
# driver) longer than the limit (80 lines unless given), by its length, file and name,
# as universal-ctags finds them; exits 1 when there is any. Run from anywhere:
#   tools/long_functions.sh [SOURCE_DIR] [LIMIT]
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
limit="${2:-80}"
if ! ctags --version 2>/dev/null | grep -q "Universal Ctags"; then
  echo "long_functions.sh: universal-ctags is needed (tools/deps.sh --tests installs it)" >&2
  exit 2
fi
cd "$src"
long=$(ctags -R --languages=C++ --kinds-C++=f --fields=+ne -o - base env commit steps records driver |
  awk -F'\t' -v limit="$limit" '{
    line = ""; end = ""
    for (i = 4; i <= NF; i++) {
      if ($i ~ /^line:/) line = substr($i, 6)
      if ($i ~ /^end:/) end = substr($i, 5)
    }
    if (line != "" && end != "" && end - line + 1 > limit) print end - line + 1, $2 ":" line, $1
  }' | sort -rn)
if [ -n "$long" ]; then
  echo "Functions longer than $limit lines:"
  echo "$long"
  exit 1
fi
