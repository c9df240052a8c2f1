#!/usr/bin/env bash
# Installs the Debian packages that a task needs, when they are missing.
#   scripts/setup.sh build   compiler, CMake, lld, libgd, CLI11, GoogleTest, Google Benchmark
#   scripts/setup.sh test    build + what the test suite drives (e2e, fuzz and
#                            static analysis included; Redis for the tests of
#                            the Redis store, started by the tests themselves;
#                            the tools that make the Debian package)
#   scripts/setup.sh demo    build + the web server of the demo
#   scripts/setup.sh e2e     build + the web servers, the browser and the
#                            FastCGI and systemd tools of the end-to-end tests
#   scripts/setup.sh fuzz    build + clang with libFuzzer and the sanitizer
#                            runtimes, and the symbolizer for their reports
#   scripts/setup.sh analysis  build + clang-tidy and cppcheck
#   scripts/setup.sh bench   build + what bench/run.sh measures with: hyperfine,
#                            wrk, the web servers, spawn-fcgi and libfcgi (the
#                            FastCGI floor); tried one by one, as the
#                            end-to-end packages are, also by `test`, whose
#                            bench smoke runs the chain
# The end-to-end packages are tried one by one: one that cannot be installed is
# reported here, and the tests that need it fail saying that it is missing.
set -euo pipefail

build_packages=(g++ make cmake pkg-config libgd-dev libcli11-dev libgtest-dev libgmock-dev googletest libbenchmark-dev lld)
# groff checks the manual pages; script (bsdutils) gives pembrix-admin a terminal;
# cpack -G DEB finds the package's dependencies with file and dpkg-shlibdeps
# (dpkg-dev).
test_packages=(curl valgrind redis-server redis-tools groff-base bsdutils file dpkg-dev)
demo_packages=(lighttpd curl)
# spawn-fcgi starts FastCGI workers, cgi-fcgi (libfcgi-bin) talks to them,
# systemd brings systemd-analyze (systemd itself need not run).
e2e_packages=(lighttpd apache2 nginx fcgiwrap spawn-fcgi libfcgi-bin systemd strace chromium curl)
fuzz_packages=(clang libclang-rt-dev llvm)
analysis_packages=(clang-tidy cppcheck)
bench_packages=(hyperfine wrk lighttpd nginx spawn-fcgi libfcgi-dev time python3)

wanted=("${build_packages[@]}")
tried=()
for group in "$@"; do
  case "$group" in
    build) ;;
    test) wanted+=("${test_packages[@]}" "${fuzz_packages[@]}" "${analysis_packages[@]}")
      tried+=("${e2e_packages[@]}" "${bench_packages[@]}") ;;
    demo) wanted+=("${demo_packages[@]}") ;;
    e2e) tried+=("${e2e_packages[@]}") ;;
    fuzz) wanted+=("${fuzz_packages[@]}") ;;
    analysis) wanted+=("${analysis_packages[@]}") ;;
    bench) tried+=("${bench_packages[@]}") ;;
    *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
missing_tried=()
for package in "${tried[@]}"; do
  [[ " ${wanted[*]} ${missing_tried[*]} " == *" $package "* ]] || installed "$package" || missing_tried+=("$package")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_tried[@]} -eq 0 ] && exit 0

all_missing=("${missing[@]}" "${missing_tried[@]}")
echo "setup.sh: installing ${all_missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# The web servers are installed to be started by the tests and the demo on
# ports of their own, not as system services: a freshly installed service on
# port 80 could keep the next one from starting and fail its installation.
# policy-rc.d is Debian's switch for that, left alone when one exists.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -q
if [ ${#missing[@]} -ne 0 ]; then
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
for package in "${missing_tried[@]}"; do
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "$package" ||
    echo "setup.sh: could not install $package; the tests that need it will fail" >&2
done
