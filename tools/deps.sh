#!/usr/bin/env bash
# Installs, with apt-get, the build tools the project needs when they are missing; with
# --tests also what the test suite needs.
set -euo pipefail
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v gcc >/dev/null 2>&1 || need+=(gcc)
command -v make >/dev/null 2>&1 || need+=(make)
# The JSON library --json writes its document with (header-only).
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
if [ "${1:-}" = "--tests" ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
  # The package test: cpack's DEB generator finds the runtime dependencies with
  # dpkg-shlibdeps and file; man renders the manual page and groff checks it.
  command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)
  command -v file >/dev/null 2>&1 || need+=(file)
  command -v man >/dev/null 2>&1 || need+=(man-db)
  command -v groff >/dev/null 2>&1 || need+=(groff-base)
  # Debian's own checks of the package: lintian, and hardening-check (devscripts).
  command -v lintian >/dev/null 2>&1 || need+=(lintian)
  command -v hardening-check >/dev/null 2>&1 || need+=(devscripts)
  command -v readelf >/dev/null 2>&1 || need+=(binutils)
  # The room tests on loop-mounted XFS and btrfs (ext4's tools come with the system).
  command -v mkfs.xfs >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.xfs ] || need+=(xfsprogs)
  command -v mkfs.btrfs >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.btrfs ] || need+=(btrfs-progs)
  # The JSON Schema the documents of --json are validated against, by a test.
  python3 -c "import jsonschema" >/dev/null 2>&1 || need+=(python3-jsonschema)
  # The check that no function of the tool is longer than 80 lines.
  ctags --version 2>/dev/null | grep -q "Universal Ctags" || need+=(universal-ctags)
fi
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
