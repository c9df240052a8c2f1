#!/usr/bin/env bash
# Measures what a 100 MB multipart upload costs the decoder: peak resident
# memory (/usr/bin/time -v) against a tiny body, and decoding speed with the
# upload written to disk. A measurement, not a test: it prints figures and
# fails only when the upload does not arrive intact.
#
# Usage: bench/multipart_upload_memory.sh [--no-build] [BUILD_DIR]
#   BUILD_DIR defaults to build-bench; --no-build uses what is built there.
#   PEMBRIX_UPLOAD_MB sets the upload size (default 100).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_it=1
if [ "${1:-}" = --no-build ]; then
  build_it=
  shift
fi
build=${1:-$root/build-bench}
size_mb=${PEMBRIX_UPLOAD_MB:-100}

if [ -n "$build_it" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEMBRIX_BUILD_BENCH=ON -DPEMBRIX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target multipart_upload_decode -j "$(nproc)" >/dev/null
fi
program=$build/bench/multipart_upload_decode
[ -x "$program" ] || { echo "no $program: build the target multipart_upload_decode first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
boundary="----PembrixBench$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
content_type="multipart/form-data; boundary=$boundary"

make_body() { # $1 content file, $2 body file
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="page"\r\n\r\nbench\r\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="upload"; filename="upload.bin"\r\n' "$boundary"
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    cat "$1"
    printf -- '\r\n--%s--\r\n' "$boundary"
  } >"$2"
}

head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/large.bin"
printf 'small' >"$work/small.bin"
make_body "$work/large.bin" "$work/large.body"
make_body "$work/small.bin" "$work/small.body"

measure() { # $1 label, $2 body file, $3 how standard input is given (file or pipe)
  local uploads="$work/uploads-$1" log="$work/time-$1.log"
  mkdir "$uploads"
  if [ "$3" = pipe ]; then
    cat "$2" | /usr/bin/time -v "$program" "$uploads" "$content_type" 2>"$log"
  else
    /usr/bin/time -v "$program" "$uploads" "$content_type" <"$2" 2>"$log"
  fi
  local rss entries seconds bytes
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  read -r _ entries _ seconds < <(grep '^entries' "$log")
  bytes=$(stat -c %s "$2")
  printf '%-26s peak RSS %7d KiB, %d entries, %10d bytes in %.3f s: %s MB/s\n' "$1" "$rss" "$entries" \
    "$bytes" "$seconds" "$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? b / 1e6 / s : 0) }')"
  echo "$rss" >"$work/rss-$1"
}

measure "tiny body" "$work/small.body" file
# Three runs of each, as a shared machine's load comes and goes; standard input
# as a file and as a pipe, which is how a web server hands the body over.
for run in 1 2 3; do
  measure "${size_mb} MB upload (file) #$run" "$work/large.body" file
  measure "${size_mb} MB upload (pipe) #$run" "$work/large.body" pipe
  cmp "$work/large.bin" "$work/uploads-${size_mb} MB upload (file) #$run/upload.bin"
  cmp "$work/large.bin" "$work/uploads-${size_mb} MB upload (pipe) #$run/upload.bin"
  rm -r "$work/uploads-${size_mb} MB upload (file) #$run" "$work/uploads-${size_mb} MB upload (pipe) #$run"
done
largest=$(sort -n "$work"/rss-"${size_mb} MB"* | tail -n 1)
echo "uploads arrived intact; largest peak RSS $largest KiB, growth over the tiny body:" \
  "$((largest - $(cat "$work/rss-tiny body"))) KiB"
