#!/usr/bin/env bash
# Measures what a 100 MB multipart upload costs the decoder: peak resident
# memory (/usr/bin/time -v) against a tiny body, and decoding speed with the
# upload written to disk. A measurement, not a test: it prints figures and
# fails only when the upload does not arrive intact.
#
# Usage: bench/multipart_upload_memory.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${PEMBRIX_UPLOAD_MB:-100}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEMBRIX_BUILD_BENCH=ON -DPEMBRIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target multipart_upload_decode -j "$(nproc)" >/dev/null
program=$(find "$build" -type f -name multipart_upload_decode -perm -u+x | head -n 1)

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
measure "${size_mb} MB upload (file)" "$work/large.body" file
measure "${size_mb} MB upload (pipe)" "$work/large.body" pipe

cmp "$work/large.bin" "$work/uploads-${size_mb} MB upload (file)/upload.bin"
cmp "$work/large.bin" "$work/uploads-${size_mb} MB upload (pipe)/upload.bin"
echo "upload arrived intact; peak RSS growth over the tiny body:" \
  "$(( $(cat "$work/rss-${size_mb} MB upload (file)") - $(cat "$work/rss-tiny body") )) KiB"
