#!/usr/bin/env bash
# Builds the Debian package from a scratch build of the `tool` preset, unpacks it into a
# scratch directory, and checks what a sysop gets: the control fields, the binary (its
# --version, and an upgrade of a sample installation), the manual page as man renders
# it, the changelog, the copyright file, and what Debian's own checks say of it:
# lintian, and hardening-check of the binary. Then it builds the package again from a
# copy of the source at another path, with its build directory inside it, and holds the
# two to the same bytes.  Usage: package_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
export LC_ALL=C
# The package takes every time stamp from the changelog by itself.
unset SOURCE_DATE_EPOCH
scratch=$(mktemp -d /tmp/virelo-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in cpack dpkg-deb dpkg-parsechangelog man groff lintian hardening-check nm; do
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

# The tool carries the in-memory overlay its preview runs over, and none of the test
# models: the unstripped binary shows no symbol of them.
quiet bash "$src/tests/no_test_models.sh" "$build/virelo-upgrade"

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
copyright=$root/usr/share/doc/virelo-upgrade/copyright
overrides=$root/usr/share/lintian/overrides/virelo-upgrade
schema=$root/usr/share/virelo-upgrade/report.schema.json
[ -f "$overrides" ] || fail "the package holds no usr/share/lintian/overrides/virelo-upgrade"
[ -x "$bin" ] || fail "the package holds no usr/bin/virelo-upgrade"
[ -f "$page" ] || fail "the package holds no usr/share/man/man1/virelo-upgrade.1.gz"
[ -f "$changelog" ] || fail "the package holds no usr/share/doc/virelo-upgrade/changelog.gz"
[ -f "$copyright" ] || fail "the package holds no usr/share/doc/virelo-upgrade/copyright"
cmp -s "$schema" "$src/doc/report.schema.json" ||
  fail "the package's usr/share/virelo-upgrade/report.schema.json is not doc/report.schema.json"
# Nothing else: the sample writer and the test programs stay out.
extra=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/virelo-upgrade$' \
  -e '^./usr/share/man/man1/virelo-upgrade.1.gz$' \
  -e '^./usr/share/doc/virelo-upgrade/changelog.gz$' \
  -e '^./usr/share/doc/virelo-upgrade/copyright$' \
  -e '^./usr/share/lintian/overrides/virelo-upgrade$' \
  -e '^./usr/share/virelo-upgrade/report.schema.json$' || true)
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

# The copyright file is in Debian's machine-readable format, and its licence is LICENSE's:
# the same notice and the same text, each line indented, an empty one as " .".
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not in the machine-readable format: $(head -n 1 "$copyright")"
holders=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")
grep -qx "Copyright: $holders" "$copyright" || fail "the copyright file does not name '$holders'"
tac "$copyright" | sed '/^License: Expat$/q' | tac | tail -n +2 | sed 's/^ //; s/^\.$//' >"$scratch/license.txt"
sed '1,/^Copyright (c) /d' "$src/LICENSE" | sed '1{/^$/d}' | cmp -s - "$scratch/license.txt" ||
  fail "the copyright file's licence is not LICENSE's text"

# Every time stamp in the package is the date of the changelog's latest entry.
epoch=$(dpkg-parsechangelog -l "$src/doc/changelog" -STimestamp)
stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')
times=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv | awk '{ print $4 " " $5 }' | sort -u)
[ "$times" = "$stamp" ] || fail "the package's files are not dated $stamp (the changelog's): $times"
times=$(dpkg-deb --ctrl-tarfile "$deb" | TZ=UTC tar -tv | awk '{ print $4 " " $5 }' | sort -u)
[ "$times" = "$stamp" ] || fail "the package's control files are not dated $stamp: $times"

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
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS BACKUP RESTORE "EXIT STATUS" "JSON OUTPUT" SAFETY DIAGNOSTICS FILES; do
  grep -q "^$heading" "$scratch/page.txt" || fail "the page has no $heading section"
done
for word in --check --backup --verbose --json --help --version virelo.dat virelo-upgrade.jnl; do
  grep -q -- "$word" "$scratch/page.txt" || fail "the page does not mention $word"
done
# Each option's entry, its name's line included, is at most 12 lines: the detail is in
# sections of its own.
long=$(awk '/^[A-Z]/ { options = ($0 == "OPTIONS") }
  options && /^       -/ { name = $0; lines = 0 }
  options && name != "" && NF { lines++ }
  options && name != "" && !NF { if (lines > 12) print name " (" lines " lines)"; name = "" }' "$scratch/page.txt")
[ -z "$long" ] || fail "options' entries longer than 12 lines: $long"
# Debian's checks. lintian reports nothing, not even what its overrides explain: those
# it shows as overridden, which proves it ran (an override no longer needed it would
# report as unused).
lintian -I -E --pedantic --show-overrides "$deb" >"$scratch/lintian.txt" 2>&1 ||
  fail "lintian failed: $(cat "$scratch/lintian.txt")"
tags=$(grep -E '^[EWIPXC]: ' "$scratch/lintian.txt" || true)
[ -z "$tags" ] || fail "lintian reports: $tags"
grep -q '^O: ' "$scratch/lintian.txt" || fail "lintian did not run: $(head -n 5 "$scratch/lintian.txt")"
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

# The package again, from a copy of the source at another path, later, with the build
# directory inside the copy as the presets place it: the same bytes, build ID included.
copy=$scratch/another/place/virelo-upgrade
mkdir -p "$copy"
(cd "$src" && tar --exclude=./build --exclude=./.git -cf - .) | tar -C "$copy" -xf - --touch
again=$copy/build/tool
quiet cmake --preset tool -S "$copy"
quiet cmake --build "$again" -j4 --target virelo-upgrade
(cd "$again" && quiet cpack -G DEB)
rebuilt=("$again"/virelo-upgrade_*.deb)
[ -f "${rebuilt[0]}" ] || fail "the second build wrote no virelo-upgrade_*.deb"
cmp -s "$deb" "${rebuilt[0]}" ||
  fail "two builds of one source give different packages: $(cmp "$deb" "${rebuilt[0]}")"
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: //p'; }
[ -n "$(build_id "$build/virelo-upgrade")" ] || fail "the binary has no build ID"
[ "$(build_id "$build/virelo-upgrade")" = "$(build_id "$again/virelo-upgrade")" ] ||
  fail "two builds give different build IDs"

echo "package $(basename "$deb") installs and runs, and builds the same from another path"
