#!/usr/bin/env bash
# Builds the Debian package from a scratch build of the `tool` preset, unpacks it into a
# scratch directory, and checks what a sysop gets: the control fields, the binary (its
# --version, and an upgrade of a sample installation), the manual page as man renders
# it, the changelog, and what Debian's own checks say of it: lintian, and
# hardening-check of the binary.  Usage: package_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
export LC_ALL=C
scratch=$(mktemp -d /tmp/virelo-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in cpack dpkg-deb man groff lintian hardening-check nm; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (bash tools/deps.sh --tests installs it)"
done

# Runs a build command quietly, showing its output only when it fails.
quiet() {
  "$@" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; fail "$*"; }
}

build=$scratch/build
quiet cmake --preset tool -S "$src" -B "$build"
quiet cmake --build "$build" -j4 --target virelo-upgrade virelo-sample
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build"
debs=("$build"/virelo-upgrade_*.deb)
[ -f "${debs[0]}" ] || fail "cpack wrote no virelo-upgrade_*.deb"
deb=${debs[0]}

# The tool carries the in-memory Env its preview runs over, and none of the test models
# (the power-cut model, mounts, the test helpers): the unstripped binary shows no symbol
# of them.
models=$(nm -C "$build/virelo-upgrade" | grep -E 'ModelEnv|PowerCut|SyncEverything|KeepData|KeepEntries|KeepFilesystem|MemEnv::Mount\(|SetRoom|ResetTo' || true)
[ -z "$models" ] || fail "the tool carries test models: $models"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = virelo-upgrade ] || fail "Package is '$(field Package)'"
[ -n "$(field Version)" ] || fail "no Version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
[ -n "$(field Description)" ] || fail "no Description"
for runtime in libc6 libstdc++6; do
  field Depends | grep -q "\b$runtime\b" || fail "Depends lacks $runtime: $(field Depends)"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/virelo-upgrade
page=$root/usr/share/man/man1/virelo-upgrade.1.gz
changelog=$root/usr/share/doc/virelo-upgrade/changelog.gz
overrides=$root/usr/share/lintian/overrides/virelo-upgrade
[ -f "$overrides" ] || fail "the package holds no usr/share/lintian/overrides/virelo-upgrade"
[ -x "$bin" ] || fail "the package holds no usr/bin/virelo-upgrade"
[ -f "$page" ] || fail "the package holds no usr/share/man/man1/virelo-upgrade.1.gz"
[ -f "$changelog" ] || fail "the package holds no usr/share/doc/virelo-upgrade/changelog.gz"
# Nothing else: the sample writer and the test programs stay out.
extra=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/virelo-upgrade$' \
  -e '^./usr/share/man/man1/virelo-upgrade.1.gz$' \
  -e '^./usr/share/doc/virelo-upgrade/changelog.gz$' \
  -e '^./usr/share/lintian/overrides/virelo-upgrade$' || true)
[ -z "$extra" ] || fail "unexpected files in the package: $extra"

# The changelog is doc/changelog at gzip's best, without a name or a time stamp in its
# header (gzip -9n: flags 0, mtime 0, extra flags 2), and its latest entry is the
# package's version.
gzip -cd "$changelog" | cmp -s - "$src/doc/changelog" || fail "changelog.gz is not doc/changelog"
header=$(head -c 10 "$changelog" | od -An -tx1 | tr -d ' \n')
[ "${header:6:12}" = 000000000002 ] || fail "changelog.gz has a name, a time stamp or is not -9: $header"
first=$(gzip -cd "$changelog" | head -n 1)
case $first in
  "virelo-upgrade ($(field Version)) "*) ;;
  *) fail "the changelog's latest entry is '$first', not version $(field Version)" ;;
esac

version=$("$bin" --version)
case $version in
  "virelo-upgrade $(field Version) "*"1.12 A39"*) ;;
  *) fail "--version printed '$version'" ;;
esac

inst=$scratch/installation
mkdir "$inst"
"$build/virelo-sample" "$inst" --version "1.10 A11" --users 20
status=0
out=$(cd "$inst" && "$bin") || status=$?
[ "$status" -eq 0 ] || fail "the upgrade exited $status: $out"
grep -q '^Complete!$' <<<"$out" || fail "the upgrade did not complete: $out"
[ "$(head -c 9 "$inst/virelo.dat" | tail -c 8)" = "1.12 A39" ] ||
  fail "virelo.dat is not at 1.12 A39 after the upgrade"

# The page renders without a warning, and says what a sysop looks for.
groff -man -ww -z "$src/doc/virelo-upgrade.1" 2>"$scratch/groff.err"
[ ! -s "$scratch/groff.err" ] || fail "groff warns: $(cat "$scratch/groff.err")"
MANWIDTH=80 man -l "$page" >"$scratch/page.txt" 2>"$scratch/man.err"
[ ! -s "$scratch/man.err" ] || fail "man warns: $(cat "$scratch/man.err")"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" SAFETY DIAGNOSTICS FILES; do
  grep -q "^$heading" "$scratch/page.txt" || fail "the page has no $heading section"
done
for word in --check --backup --verbose --help --version virelo.dat virelo-upgrade.jnl; do
  grep -q -- "$word" "$scratch/page.txt" || fail "the page does not mention $word"
done
# Debian's checks. lintian may report only that the package has no copyright file (no
# licence has been chosen yet); what its overrides explain it does not report.
lintian -I -E --pedantic "$deb" >"$scratch/lintian.txt" 2>&1 || true
tags=$(grep -E '^[EWIPXC]: ' "$scratch/lintian.txt" | grep -v -e ': no-copyright-file$' || true)
[ -z "$tags" ] || fail "lintian reports: $tags"
grep -q ': no-copyright-file$' "$scratch/lintian.txt" || grep -q '^E: ' "$scratch/lintian.txt" ||
  fail "lintian did not run: $(head -n 5 "$scratch/lintian.txt")"
# The binary is hardened: position independent, stack protector, fortified functions,
# read-only relocations bound at once. The control-flow check cannot pass while the C
# runtime's start files lack its notes, and the stack-clash check says "unknown" when no
# frame is large enough to need probes: neither fails the test.
hardening-check --nocfprotection "$bin" >"$scratch/hardening.txt" 2>&1 ||
  fail "hardening-check: $(cat "$scratch/hardening.txt")"
for feature in "Position Independent Executable: yes" "Stack protected: yes" \
  "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
  grep -q "$feature" "$scratch/hardening.txt" || fail "hardening-check: no '$feature': $(cat "$scratch/hardening.txt")"
done
readelf -S -W "$bin" | grep -q ' \.comment ' && fail "the binary keeps its .comment section"
readelf -S -W "$bin" | grep -q ' \.note\.gnu\.property ' || fail "the binary lost .note.gnu.property"

echo "package $(basename "$deb") installs and runs"
