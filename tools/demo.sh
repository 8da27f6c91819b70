#!/usr/bin/env bash
# Builds the tool, writes a sample installation at data-file version 1.10 A11 (or
# $VERSION) into a temporary directory, upgrades it to 1.12 A39 showing the tool's
# output, and shows the tree before and after. The temporary directory goes away
# however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset tool >/dev/null
cmake --build build/tool -j"$(nproc)" --target virelo-upgrade virelo-sample >/dev/null
tool=$PWD/build/tool
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# One line per file, with its size, so that the new and the replaced files show.
show_tree() {
  (cd "$dir" && find . -type f -printf '  %-28P %8s bytes\n' | sort)
}

"$tool/virelo-sample" "$dir" --version "${VERSION:-1.10 A11}" --users 50
echo "Sample installation before the upgrade:"
show_tree
status=0
(cd "$dir" && "$tool/virelo-upgrade") || status=$?
echo "(exit code $status)"
echo
echo "After the upgrade:"
show_tree
exit "$status"
