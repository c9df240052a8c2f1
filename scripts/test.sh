#!/usr/bin/env bash
# Sets up what is missing, builds Pembrix and runs the whole test suite, in
# four stages that each must pass before the next one starts:
#   1. the ordinary build and every test (end-to-end included), in build/
#      (PEMBRIX_BUILD_DIR);
#   2. a build with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#      and every test but the end-to-end ones, in build-asan/
#      (PEMBRIX_ASAN_BUILD_DIR); a sanitizer report fails its test;
#   3. the fuzz targets built with clang and libFuzzer, each fuzzed for 30 s
#      (PEMBRIX_FUZZ_SECONDS), in build-fuzz/ (PEMBRIX_FUZZ_BUILD_DIR);
#      scripts/fuzz.sh runs them for longer;
#   4. clang-tidy and cppcheck over the project's own code, with the checks
#      chosen in .clang-tidy and .cppcheck-suppressions, in build-analysis/
#      (PEMBRIX_ANALYSIS_BUILD_DIR); any finding fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

stage="setup"
trap 'status=$?; if [ $status -ne 0 ]; then echo "test.sh: FAILED in stage: $stage (exit status $status)" >&2; fi' EXIT
begin_stage() {
  stage=$1
  echo "==== test.sh: $stage" >&2
}

scripts/setup.sh build test

jobs=$(nproc 2>/dev/null || echo 2)

begin_stage "ordinary build and all tests"
build=${PEMBRIX_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMBRIX_BUILD_TESTS=ON -DPEMBRIX_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

begin_stage "sanitizer build and tests"
asan_build=${PEMBRIX_ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMBRIX_BUILD_TESTS=ON -DPEMBRIX_SANITIZE=ON \
  -DPEMBRIX_BUILD_BENCH=OFF
cmake --build "$asan_build" -j "$jobs"
ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" -LE e2e

begin_stage "fuzzing"
scripts/fuzz.sh -t "${PEMBRIX_FUZZ_SECONDS:-30}"

begin_stage "static analysis"
scripts/static_analysis.sh -j "$jobs"

stage="done"
echo "==== test.sh: all stages passed" >&2
