#!/usr/bin/env bash
# Writes counter/hot_symbols.txt: the functions that pembrix.cgi runs for one
# badge request, start-up and exit included. When lld is at hand the build
# links these next to each other (counter/CMakeLists.txt), so that a request
# touches some fifty pages of code instead of seventy spread over the whole
# program; in a virtual machine every page a process touches for the first
# time costs microseconds.
#
# Usage: bench/hot_symbols.sh [PROGRAM]   (default build/counter/pembrix.cgi)
#
# Needs valgrind. Run it again when the request's code has changed much: a
# stale list only costs speed (names it lists that no longer exist are passed
# over), never correctness.
#
# valgrind's processor has no AVX-512, so the C library picks its AVX2
# variants of memcpy, strlen and the like there; the list names their EVEX and
# AVX-512 siblings as well, which machines with AVX-512 run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/counter/pembrix.cgi}")
out=$root/counter/hot_symbols.txt
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/data"
cp "$program" "$site/cgi-bin/pembrix.cgi"
sed "s#^datpath=.*#datpath=$site/data/#" "$root/deploy/pembrix.INI" >"$site/cgi-bin/pembrix.INI"
# The usual case: a page whose log exists already.
head -c 400 /dev/zero >"$site/data/page"
(cd "$site" && env -i REQUEST_METHOD=GET QUERY_STRING=page valgrind --tool=callgrind --demangle=no \
  --compress-strings=no --dump-instr=no --callgrind-out-file="$site/callgrind.out" ./cgi-bin/pembrix.cgi \
  >"$site/answer" 2>"$site/valgrind.log") || { cat "$site/valgrind.log" >&2; exit 1; }
[ "$(head -c 31 "$site/answer")" = "$(printf 'Content-type: image/gif\n\nGIF89a')" ] ||
  { echo "the traced request did not answer with a badge" >&2; exit 1; }

nm --defined-only "$program" | awk '{ print $3 }' | sort -u >"$site/defined"
{
  echo "# Functions one badge request runs, for lld's --symbol-ordering-file."
  echo "# Written by bench/hot_symbols.sh; edit that, not this."
  # The C library's entry, which callgrind counts as "(below main)".
  echo "_start"
  # callgrind's own names ("(below main)", addresses) are left out, and the
  # marks it puts on recursive calls ("name'2") taken off.
  sed -n -E "s/^c?fn=(\([0-9]+\) )?//; T; s/'[0-9]+\$//; p" "$site/callgrind.out" | grep -v -E '^(0x|\(|\?)' |
    while read -r name; do
      echo "$name"
      if [[ $name =~ ^(__[a-z0-9_]+)_(avx2|avx)(_.*)?$ ]]; then
        for sibling in evex evex512 avx512; do
          candidate="${BASH_REMATCH[1]}_${sibling}${BASH_REMATCH[3]}"
          grep -qxF "$candidate" "$site/defined" && echo "$candidate"
        done
      fi
    done | awk '!seen[$0]++'
} >"$out"
echo "$(grep -c -v '^#' "$out") functions written to $out"
