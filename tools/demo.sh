#!/usr/bin/env bash
# Builds the tool, writes a sample installation at data-file version 1.10 A11 into a
# temporary directory, and upgrades it to 1.12 A39, showing the tool's output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset tool >/dev/null
cmake --build build/tool -j"$(nproc)" --target virelo-upgrade virelo-sample >/dev/null
dir=$(mktemp -d)
build/tool/virelo-sample "$dir" --version "${VERSION:-1.10 A11}" --users 50
echo "Sample installation in $dir:"
(cd "$dir" && ls -R)
status=0
(cd "$dir" && "$OLDPWD/build/tool/virelo-upgrade") || status=$?
echo "(exit code $status)"
exit $status
