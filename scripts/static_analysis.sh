#!/usr/bin/env bash
# Runs clang-tidy and cppcheck over Pembrix's own code: platform/, util/, cgi/,
# counter/, admin/, tests/, fuzz/ and bench/.
#   scripts/static_analysis.sh [-j JOBS]
#     -j  files analysed at the same time (default: the number of processors)
# The checks are chosen in .clang-tidy (and tests/.clang-tidy) and
# .cppcheck-suppressions. Both tools read the compile commands of a build
# configured here with tests and benchmarks, in build-analysis/
# (PEMBRIX_ANALYSIS_BUILD_DIR); nothing is compiled. A debug configuration, so
# that the assertions are analysed too. CLANG_TIDY and CPPCHECK name other
# binaries. Prints every finding; exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
while getopts "j:" option; do
  case "$option" in
    j) jobs=$OPTARG ;;
    *) echo "usage: scripts/static_analysis.sh [-j JOBS]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh analysis
clang_tidy=${CLANG_TIDY:-clang-tidy}
cppcheck=${CPPCHECK:-cppcheck}

root=$(pwd)
build=${PEMBRIX_ANALYSIS_BUILD_DIR:-build-analysis}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPEMBRIX_BUILD_TESTS=ON -DPEMBRIX_BUILD_BENCH=ON >/dev/null
build=$(cd "$build" && pwd)
work=$build/static_analysis
rm -rf "$work"
mkdir -p "$work/tidy" "$work/cppcheck"

# The compile commands of the project's own sources, once each: several
# programs share a source (the fuzz replay driver, the program's entry point)
# with the same flags, which would only repeat the work. A source built with
# other definitions (the fault-injecting system calls) stays in twice, so both
# variants are analysed.
own_dirs="platform|util|cgi|counter|admin|tests|fuzz|bench"
python3 - "$build/compile_commands.json" "$work/compile_commands.json" "$root" "$own_dirs" <<'EOF'
import json, re, sys
source, target, root, own_dirs = sys.argv[1:]
own = re.compile(re.escape(root) + "/(" + own_dirs + ")/")
seen, kept = set(), []
for entry in json.load(open(source)):
    command = entry.get("command") or " ".join(entry["arguments"])
    key = (entry["file"], re.sub(r" -o \S+", "", command))
    if own.match(entry["file"]) and key not in seen:
        seen.add(key)
        kept.append(entry)
json.dump(kept, open(target, "w"), indent=1)
EOF
mapfile -t sources < <(python3 -c '
import json, sys
for f in dict.fromkeys(e["file"] for e in json.load(open(sys.argv[1]))): print(f)' "$work/compile_commands.json")

findings=0

echo "static_analysis.sh: clang-tidy on ${#sources[@]} files, $jobs at a time" >&2
# One output file per source, so that parallel runs do not interleave.
tidy_one() {
  local source=$1
  local out
  out=$2/tidy/$(echo "${source#"$3"/}" | tr / _).txt
  "$4" -p "$2" --quiet --header-filter="^$3/($5)/" "$source" >"$out" 2>&1
}
export -f tidy_one
tidy_status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -I{} bash -c 'tidy_one "$@"' _ {} "$work" "$root" "$clang_tidy" "$own_dirs" || tidy_status=$?
# A header's finding is reported by every source that includes it: once is enough.
cat "$work"/tidy/*.txt | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' | sort -u >"$work/tidy_findings.txt" || true
if [ -s "$work/tidy_findings.txt" ] || [ $tidy_status -ne 0 ]; then
  # The full reports carry the source line and the notes under each finding.
  cat "$work"/tidy/*.txt | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' >&2 || true
  count=$(wc -l <"$work/tidy_findings.txt")
  echo "static_analysis.sh: clang-tidy: $count findings (exit status $tidy_status):" >&2
  cat "$work/tidy_findings.txt" >&2
  findings=1
else
  echo "static_analysis.sh: clang-tidy: no findings" >&2
fi

echo "static_analysis.sh: cppcheck" >&2
cppcheck_status=0
"$cppcheck" --project="$work/compile_commands.json" --cppcheck-build-dir="$work/cppcheck" -j "$jobs" \
  --enable=warning,style,performance,portability,information --library=posix,googletest \
  --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]' 2>"$work/cppcheck.txt" || cppcheck_status=$?
if [ -s "$work/cppcheck.txt" ] || [ $cppcheck_status -ne 0 ]; then
  echo "static_analysis.sh: cppcheck: findings (exit status $cppcheck_status):" >&2
  cat "$work/cppcheck.txt" >&2
  findings=1
else
  echo "static_analysis.sh: cppcheck: no findings" >&2
fi

if [ $findings -ne 0 ]; then
  echo "static_analysis.sh: FAILED: fix the findings above, or mark a false positive on its line with the reason" >&2
  exit 1
fi
echo "static_analysis.sh: clean" >&2
