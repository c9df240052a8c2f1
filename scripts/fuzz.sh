#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while.
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#     -t  seconds each target runs (default 600)
#     -j  targets run at the same time (default: the number of processors)
#     TARGET  any of the targets in fuzz/CMakeLists.txt (default: all)
# The build goes to build-fuzz/ (PEMBRIX_FUZZ_BUILD_DIR to change). Each target
# starts from its seed corpus fuzz/corpus/<target>/, which is only read, and
# from what earlier runs found, kept in <build>/corpus/<target>/. An input
# that crashes a target is saved in <build>/crashes/<target>/; it belongs in
# the seed corpus together with the fix, where the replay test keeps it fixed.
# Ends with a table of the runs; exits 1 when a target crashed or did not run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=$(nproc 2>/dev/null || echo 2)
while getopts "t:j:" option; do
  case "$option" in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all_targets=$(sed -n 's/^set(pembrix_fuzz_targets \(.*\))$/\1/p' fuzz/CMakeLists.txt)
targets=("$@")
[ ${#targets[@]} -ne 0 ] || read -r -a targets <<<"$all_targets"
for target in "${targets[@]}"; do
  [[ " $all_targets " == *" $target "* ]] || { echo "fuzz.sh: no target '$target' (targets: $all_targets)" >&2; exit 2; }
done

scripts/setup.sh fuzz

build=${PEMBRIX_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEMBRIX_FUZZ=ON -DPEMBRIX_BUILD_TESTS=OFF -DPEMBRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/%/_fuzz}"
build=$(cd "$build" && pwd)

# Lines of a body are read in pieces of 4096 bytes and settings lines are cut
# at 1024, so those targets get room for inputs longer than a piece.
max_len() {
  case "$1" in
    multipart) echo 20000 ;;
    settings_file) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

run_target() {
  local target=$1
  mkdir -p "$build/corpus/$target" "$build/crashes/$target" "$build/logs"
  local status=0
  "$build/fuzz/${target}_fuzz" "$build/corpus/$target" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$target/" \
    >"$build/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$target.status"
}

echo "fuzz.sh: ${targets[*]}, $seconds s each, $jobs at a time; logs in $build/logs" >&2
rm -f "$build"/logs/*.status
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=0
printf '%-18s %12s %7s %9s  %s\n' target executions seeds corpus result
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  status=$(cat "$build/logs/$target.status" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  seeds=$(find "fuzz/corpus/$target" -type f | wc -l)
  corpus=$(sed -n 's/^#[0-9]*[[:space:]]*DONE .* corp: \([0-9]*\)\/.*/\1/p' "$log" | tail -1)
  result=ok
  if [ "$status" != 0 ]; then
    failed=1
    crash=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    result="FAILED (status $status): ${crash:-see $log}"
  fi
  printf '%-18s %12s %7s %9s  %s\n' "$target" "${runs:-?}" "$seeds" "${corpus:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: a target failed; its log ends with the report. Replay a crash with" >&2
  echo "  $build/fuzz/<target>_fuzz <crash file>" >&2
  echo "and, once fixed, add the file to fuzz/corpus/<target>/." >&2
  exit 1
fi
