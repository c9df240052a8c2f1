#!/usr/bin/env bash
# Installs the Debian packages that a task needs, when they are missing.
#   scripts/setup.sh build   compiler, CMake, libgd, GoogleTest, Google Benchmark
#   scripts/setup.sh test    build + what the test suite drives
#   scripts/setup.sh demo    build + the web server of the demo
set -euo pipefail

build_packages=(g++ make cmake pkg-config libgd-dev libgtest-dev libgmock-dev googletest libbenchmark-dev)
test_packages=(curl)
demo_packages=(lighttpd curl)

wanted=("${build_packages[@]}")
for group in "$@"; do
  case "$group" in
    build) ;;
    test) wanted+=("${test_packages[@]}") ;;
    demo) wanted+=("${demo_packages[@]}") ;;
    *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup.sh: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
