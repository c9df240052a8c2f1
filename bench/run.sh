#!/usr/bin/env bash
# Runs every Pembrix measurement and prints the tables of bench/RESULTS.md:
#
#   in-process  Google Benchmark (bench/pembrix_bench): counting a hit log
#               against a bare read of it, settings lookups, form decoding,
#               drawing and encoding the badge;
#   process     hyperfine: pembrix.cgi with a small and a large hit log
#               against the floor, a static C program that writes a fixed
#               badge (bench/floor_badge.c);
#   memory      peak resident memory of the same runs (/usr/bin/time -v);
#   server      lighttpd and wrk: requests per second of the floor CGI and of
#               pembrix.cgi, every response checked;
#   upload      a multipart upload (bench/multipart_upload_memory.sh);
#   index       hyperfine: pages of 10^8 and 10^9 logged hits counted through
#               their index against the page of 100 hits, and the first
#               request of a 10^8 page (building the index) against a full
#               count of it; peak memory and index sizes;
#   fastcgi     the FastCGI mode through lighttpd and nginx against its floor,
#               a libfcgi responder (bench/fastcgi_run.sh);
#   soak        10^6 requests through one FastCGI worker, its resident memory
#               sampled on the way (bench/fastcgi_soak.cpp).
#
# Usage: bench/run.sh [--quick] [--no-build] [--only PART]... [BUILD_DIR]
#   BUILD_DIR   default build-bench, configured as a Release build with the
#               benchmarks on; with --no-build what is built there is used
#   --quick     tiny inputs and few runs: proves the chain works in seconds;
#               its figures mean nothing
#   --only PART run only this part (names above); may be repeated
# Environment: PEMBRIX_BENCH_ROUNDS (process rounds, default 24),
#   PEMBRIX_BENCH_WRK_SECONDS (default 10), PEMBRIX_BENCH_LARGE_LOG (records,
#   default 10000000), PEMBRIX_BENCH_INDEX_ROUNDS (default 8),
#   PEMBRIX_BENCH_INDEX_LOGS (records of the two indexed logs, default
#   "100000000 1000000000"; they take 4.4 GB in TMPDIR),
#   PEMBRIX_BENCH_FASTCGI_ROUNDS (default 3),
#   PEMBRIX_BENCH_SOAK_REQUESTS (default 1000000), PEMBRIX_BENCH_PERF (set:
#   profile the FastCGI workers with perf), PEMBRIX_BENCH_KEEP_DIR (where the
#   in-process benchmark keeps its page of 10^8 hits, 400 MB, between runs;
#   default BUILD_DIR/bench-keep, left out when the disk has under 2 GB free).
#
# A measurement, not a test: it fails only when something answers wrongly.
# hyperfine, wrk, lighttpd, nginx, spawn-fcgi, libfcgi-dev and python3 are
# optional (scripts/setup.sh bench); a part whose tool is missing says so and
# is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

. "$root/bench/options.sh"
bench_options "$@"

if [ -n "$quick" ]; then
  rounds=1 runs=20 warmup=3 server_rounds=1 wrk_seconds=1 large_records=10000 upload_mb=1
  soak_requests=2000
  index_rounds=1 index_runs=5 index_logs="200000 400000"
  export PEMBRIX_BENCH_TINY=1
  bench_args=(--benchmark_min_time=0.001)
else
  rounds=${PEMBRIX_BENCH_ROUNDS:-24} runs=100 warmup=20 server_rounds=3
  wrk_seconds=${PEMBRIX_BENCH_WRK_SECONDS:-10}
  large_records=${PEMBRIX_BENCH_LARGE_LOG:-10000000} upload_mb=100
  soak_requests=${PEMBRIX_BENCH_SOAK_REQUESTS:-1000000}
  index_rounds=${PEMBRIX_BENCH_INDEX_ROUNDS:-8} index_runs=60
  index_logs=${PEMBRIX_BENCH_INDEX_LOGS:-100000000 1000000000}
  bench_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
fi

if [ -n "$build_it" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEMBRIX_BUILD_BENCH=ON -DPEMBRIX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target pembrix floor_badge pembrix_bench multipart_upload_decode make_hit_log \
    index_reads fastcgi_soak >/dev/null
  # Only where libfcgi's development files are; the fastcgi part says so.
  cmake --build "$build" -j "$(nproc)" --target fastcgi_floor >/dev/null 2>&1 || true
fi
cgi=$build/counter/pembrix.cgi
floor=$build/bench/floor_badge
for program in "$cgi" "$floor" "$build/bench/pembrix_bench" "$build/bench/make_hit_log" "$build/bench/index_reads" \
  "$build/bench/fastcgi_soak"; do
  [ -x "$program" ] || { echo "missing $program: build the benchmarks first" >&2; exit 1; }
done

have() { command -v "$1" >/dev/null 2>&1; }
skip() { echo "_skipped: $1_"; }
PATH=$PATH:/usr/sbin:/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/pembrix-run.XXXXXX")
chmod 755 "$work"
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The site: one program directory per hit log, each holding the built program
# and the settings file that the program finds beside the path it was started
# by, so that every command runs the same binary in the same environment. The
# programs are installed (copied) as cmake --install would: how a file was
# written decides how the page cache holds it, and that alone moves the cost
# of starting a program by a tenth. Hit logs hold hits of a minute ago, inside
# every window, written in pages as a log that grew by appends sits in the
# page cache.
make_log() { # $1 file, $2 records
  local t=$(($(date +%s) - 60))
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((t & 255)) $((t >> 8 & 255)) $((t >> 16 & 255)) $((t >> 24 & 255)))" >"$1.unit"
  while [ "$(stat -c %s "$1.unit")" -lt $(($2 * 4)) ]; do
    cat "$1.unit" "$1.unit" >"$1.double"
    mv "$1.double" "$1.unit"
  done
  head -c $(($2 * 4)) "$1.unit" | dd of="$1" bs=4k status=none
  rm "$1.unit"
}
for log in small large; do
  mkdir -p "$work/$log/cgi-bin" "$work/$log/data"
  install -m 755 "$cgi" "$work/$log/cgi-bin/pembrix.cgi"
  sed "s#^datpath=.*#datpath=$work/$log/data/#" "$root/deploy/pembrix.INI" >"$work/$log/cgi-bin/pembrix.INI"
done
make_log "$work/small/data/page" 100
make_log "$work/large/data/page" "$large_records"
install -m 755 "$floor" "$work/small/cgi-bin/floor.cgi"
# The same program without a settings file beside it: it answers the short
# plain-text error (status 255) and does nothing else, so it shows what the
# program costs before it does any work.
mkdir -p "$work/bare"
install -m 755 "$cgi" "$work/bare/pembrix.cgi"
export REQUEST_METHOD=GET QUERY_STRING=page
floor_cmd=$work/small/cgi-bin/floor.cgi
bare_cmd=$work/bare/pembrix.cgi
small_cmd=$work/small/cgi-bin/pembrix.cgi
large_cmd=$work/large/cgi-bin/pembrix.cgi
for program in "$floor_cmd" "$small_cmd" "$large_cmd"; do
  "$program" >"$work/answer" || { echo "$program failed with status $?" >&2; exit 1; }
  [ "$(head -c 31 "$work/answer")" = "$(printf 'Content-type: image/gif\n\nGIF89a')" ] ||
    { echo "$program did not answer with a badge" >&2; exit 1; }
done

part_machine() {
  echo "## Machine"
  echo
  echo "- $(nproc) CPUs: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "- $(uname -sr); load average at start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
  local program
  for program in "$cgi" "$floor" "$build/bench/fastcgi_floor"; do
    [ -x "$program" ] || continue
    echo "- $(basename "$program"): $(stat -c %s "$program") bytes; ldd: $(ldd "$program" 2>&1 | tr -s ' \t\n' ' ' | sed 's/^ //; s/ $//')"
  done
  # The vector code the compiler made of the hit log's counting loop, one
  # copy per instruction set; the program picks the widest the CPU has. The
  # baseline copy is the body of count_records itself.
  if have objdump; then
    local clone registers line= symbol label register
    for clone in _ZN12_GLOBAL__N_123count_records_x86_64_v4EPKhmjPKiPi:x86-64-v4:zmm \
      _ZN12_GLOBAL__N_118count_records_avx2EPKhmjPKiPi:avx2:ymm _Z13count_recordsPKhmjPKiPi:baseline:xmm; do
      IFS=: read -r symbol label register <<<"$clone"
      registers=$(objdump -d --no-show-raw-insn "$cgi" |
        awk -v name="<$symbol>:" '$2 == name { inside = 1; next } inside && NF == 0 { exit } inside' |
        grep -c "%$register" || true)
      line="$line $label: $registers instructions on $register registers;"
    done
    echo "- count_records clones:${line%;} (CPU has AVX-512: $(grep -q avx512f /proc/cpuinfo && echo yes || echo no))"
  fi
}

part_in_process() {
  echo "## In-process (Google Benchmark)"
  echo
  # The page of 10^8 hits (400 MB) is made once and kept for later runs, where
  # the disk has room for it.
  local keep=${PEMBRIX_BENCH_KEEP_DIR:-$build/bench-keep}
  if [ -z "$quick" ]; then
    mkdir -p "$keep"
    if [ -e "$keep/request-data/bench-100000000" ] ||
      [ "$(df -P -k "$keep" | awk 'NR == 2 { print $4 }')" -gt $((2 * 1024 * 1024)) ]; then
      export PEMBRIX_BENCH_KEEP_DIR=$keep
    else
      echo "_the page of 10^8 hits is left out: under 2 GB free for ${keep}_"
      echo
    fi
  fi
  echo '```'
  # Of the repetitions' aggregates, the medians are shown.
  "$build/bench/pembrix_bench" "${bench_args[@]}" 2>&1 |
    grep -v -e '^\*\*\*WARNING' -e '^Load Average' -e '^Run on' -e '^Running' -e '^20[0-9][0-9]-' \
      -e '_mean ' -e '_stddev ' -e '_cv '
  echo '```'
}

part_process() {
  echo "## Whole process (hyperfine -N, $rounds rounds of $runs runs each)"
  echo
  if ! have hyperfine || ! have python3; then
    skip "hyperfine or python3 is not installed"
    return
  fi
  # Many short rounds in a rotating order, so that a change of load on a
  # shared machine falls on every command alike; the medians are over all
  # runs. References split the difference between the floor and the counter:
  # the counter's own binary answering without a settings file; the floor
  # clearing the 50400 bytes of stack that libgd's GIF encoder clears for its
  # context, which comes with libgd whatever the program does; and the floor
  # reading the large log to its end, which no count of it can avoid.
  local read_cmd="$floor_cmd --read $work/large/data/page"
  local commands=("$floor_cmd" "$floor_cmd 50400" "$bare_cmd" "$small_cmd" "$read_cmd" "$large_cmd") round shift_by
  for round in $(seq "$rounds"); do
    shift_by=$((round % ${#commands[@]}))
    hyperfine -N --ignore-failure --warmup "$warmup" --runs "$runs" --export-json "$work/round-$round.json" \
      "${commands[@]:shift_by}" "${commands[@]:0:shift_by}" >/dev/null 2>&1
  done
  python3 - "$work" "$floor_cmd" "$bare_cmd" "$small_cmd" "$read_cmd" "$large_cmd" "$large_records" <<'PY'
import glob, json, statistics, sys
work, floor, bare, small, read, large, large_records = sys.argv[1:]
gd_context = floor + " 50400"
times = {floor: [], gd_context: [], bare: [], small: [], read: [], large: []}
for path in glob.glob(work + "/round-*.json"):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
median = {c: statistics.median(t) * 1000 for c, t in times.items()}
print("| program | runs | median | p10 | p90 | against the floor |")
print("|---|---|---|---|---|---|")
for name, command in (("floor (static C, fixed badge)", floor),
                      ("floor clearing libgd's GIF context (50400 bytes of stack)", gd_context),
                      ("pembrix.cgi without a settings file (no work)", bare),
                      ("pembrix.cgi, log of 100 hits", small),
                      ("floor reading the large log to its end", read),
                      (f"pembrix.cgi, log of {int(large_records):,} hits", large)):
    deciles = statistics.quantiles(times[command], n=10)
    print(f"| {name} | {len(times[command])} | {median[command]:.3f} ms | {deciles[0] * 1000:.3f} ms "
          f"| {deciles[-1] * 1000:.3f} ms | {median[command] / median[floor]:.3f}x |")
print()
print(f"- small log against the floor: {median[small] / median[floor]:.3f}x (target: at most 1.25x)")
print(f"- large log minus small log: {median[large] - median[small]:.3f} ms (target: at most 10 ms); "
      f"reading the log alone: {median[read] - median[floor]:.3f} ms")
PY
}

part_memory() {
  echo "## Peak memory (/usr/bin/time -v)"
  echo
  if [ ! -x /usr/bin/time ]; then
    skip "/usr/bin/time is not installed (apt-get install time)"
    return
  fi
  echo "| program | maximum resident set |"
  echo "|---|---|"
  local entry
  for entry in "floor:$floor_cmd" "pembrix.cgi, log of 100 hits:$small_cmd" \
    "pembrix.cgi, log of $large_records hits:$large_cmd"; do
    /usr/bin/time -v "${entry#*:}" >/dev/null 2>"$work/time.log"
    echo "| ${entry%%:*} | $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.log") KiB |"
  done
  echo
  echo "(target for the large log: under 4 MB)"
}

part_server() {
  echo "## Through lighttpd (wrk -t4 -c32 -d${wrk_seconds}s, loopback, $server_rounds rounds)"
  echo
  if ! have wrk || ! have lighttpd || ! have python3; then
    skip "wrk, lighttpd or python3 is not installed"
    return
  fi
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/htdocs"
  {
    echo "server.document-root = \"$work/htdocs\""
    echo "server.bind = \"127.0.0.1\""
    echo "server.port = $port"
    echo "server.errorlog = \"$work/lighttpd.log\""
    echo 'server.modules += ( "mod_alias", "mod_cgi" )'
    echo "alias.url = ( \"/cgi-bin/\" => \"$work/small/cgi-bin/\" )"
    echo '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ( "" => "" ) }'
    # As root the CGI programs run as the web server's user, as in production,
    # when that user can reach the built programs.
    if [ "$(id -u)" = 0 ] && id -u www-data >/dev/null 2>&1 &&
      setpriv --reuid=www-data --regid=www-data --init-groups test -x "$small_cmd"; then
      echo 'server.username = "www-data"'
      echo 'server.groupname = "www-data"'
      chown -R www-data: "$work/small/data"
      # The log is opened after the server has taken that user's identity.
      : >"$work/lighttpd.log"
      chown www-data: "$work/lighttpd.log"
    fi
  } >"$work/lighttpd.conf"
  lighttpd -D -f "$work/lighttpd.conf" &
  server_pid=$!
  local attempt
  for attempt in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { echo "lighttpd did not start" >&2; exit 1; }
    sleep 0.1
  done
  # Every response is checked: status 200, a GIF of 160x40 that ends with the
  # GIF trailer. Wrong ones are counted and fail the run.
  cat >"$work/check.lua" <<'LUA'
threads = {}
wrong = 0
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body)
  local type = headers["Content-Type"] or headers["Content-type"]
  if status ~= 200 or type ~= "image/gif" or body:sub(1, 10) ~= "GIF89a\160\0\40\0" or body:sub(-1) ~= ";" then
    wrong = wrong + 1
  end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("wrong") end
  local e = summary.errors
  io.write(string.format("requests %d errors %d wrong %d rps %.1f p50 %.2f p99 %.2f\n", summary.requests,
    e.connect + e.read + e.write + e.status + e.timeout, total, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA
  echo "| CGI | round | requests | requests/s | p50 latency | p99 latency | errors | wrong answers |"
  echo "|---|---|---|---|---|---|---|---|"
  local failed= round name line requests errors wrong rps p50 p99
  for round in $(seq "$server_rounds"); do
    for name in floor.cgi pembrix.cgi; do
      line=$(wrk -t4 -c32 -d"${wrk_seconds}s" -s "$work/check.lua" "http://127.0.0.1:$port/cgi-bin/$name?page" |
        grep '^requests')
      read -r _ requests _ errors _ wrong _ rps _ p50 _ p99 <<<"$line"
      echo "| $name | $round | $requests | $rps | $p50 ms | $p99 ms | $errors | $wrong |"
      echo "$name $rps" >>"$work/rps"
      [ "$errors" = 0 ] && [ "$wrong" = 0 ] && [ "$requests" -gt 0 ] || failed=1
    done
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  echo
  python3 - "$work/rps" <<'PY'
import statistics, sys
rps = {}
for line in open(sys.argv[1]):
    name, value = line.split()
    rps.setdefault(name, []).append(float(value))
floor, pembrix = statistics.median(rps["floor.cgi"]), statistics.median(rps["pembrix.cgi"])
print(f"- median requests/s: floor {floor:.1f}, pembrix {pembrix:.1f}: {pembrix / floor:.3f}x the floor "
      "(target: at least 0.85x)")
PY
  if [ -n "$failed" ]; then
    echo "some responses failed or were wrong; the server's log:" >&2
    cat "$work/lighttpd.log" >&2
    exit 1
  fi
}

part_upload() {
  echo "## Multipart upload (${upload_mb} MB)"
  echo
  echo '```'
  PEMBRIX_UPLOAD_MB=$upload_mb "$root/bench/multipart_upload_memory.sh" --no-build "$build"
  echo '```'
}

part_fastcgi() {
  if [ -n "$quick" ]; then
    "$root/bench/fastcgi_run.sh" --quick "$build"
  else
    "$root/bench/fastcgi_run.sh" "$build"
  fi
}

part_soak() {
  echo "## One FastCGI worker, $soak_requests requests (bench/fastcgi_soak)"
  echo
  "$build/bench/fastcgi_soak" "$cgi" "$soak_requests"
}

part_index() {
  echo "## Counting through the index (hyperfine -N, $index_rounds rounds of $index_runs runs each)"
  echo
  if ! have hyperfine || ! have python3; then
    skip "hyperfine or python3 is not installed"
    return
  fi
  local mid big
  read -r mid big <<<"$index_logs"
  local need=$(((mid + big) * 4 / 1024 + 65536))
  local free
  free=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if [ "$free" -lt "$need" ]; then
    skip "$((need / 1048576)) GiB needed in $work, $((free / 1048576)) GiB free"
    return
  fi
  # One site per command. The log of $mid hits is written once and linked
  # into three sites: counted through its index; counted by its first request,
  # whose index is deleted before every run; and counted as before the index,
  # in a data directory where a file stands at the index directory's name, so
  # that no index can be made and every request reads the whole log.
  local site
  for site in mid first full big; do
    mkdir -p "$work/index-$site/cgi-bin" "$work/index-$site/data"
    install -m 755 "$cgi" "$work/index-$site/cgi-bin/pembrix.cgi"
    sed "s#^datpath=.*#datpath=$work/index-$site/data/#" "$root/deploy/pembrix.INI" >"$work/index-$site/cgi-bin/pembrix.INI"
  done
  "$build/bench/make_hit_log" "$work/index-mid/data/page" "$mid"
  ln "$work/index-mid/data/page" "$work/index-first/data/page"
  ln "$work/index-mid/data/page" "$work/index-full/data/page"
  : >"$work/index-full/data/.pembrix-index"
  "$build/bench/make_hit_log" "$work/index-big/data/page" "$big"
  local command
  for site in mid first full big; do
    command=$work/index-$site/cgi-bin/pembrix.cgi
    "$command" >"$work/answer" || { echo "$command failed with status $?" >&2; exit 1; }
    [ "$(head -c 31 "$work/answer")" = "$(printf 'Content-type: image/gif\n\nGIF89a')" ] ||
      { echo "$command did not answer with a badge" >&2; exit 1; }
  done
  [ -f "$work/index-mid/data/.pembrix-index/page" ] && [ -f "$work/index-big/data/.pembrix-index/page" ] ||
    { echo "no index was written" >&2; exit 1; }

  local mid_cmd=$work/index-mid/cgi-bin/pembrix.cgi big_cmd=$work/index-big/cgi-bin/pembrix.cgi
  local first_cmd=$work/index-first/cgi-bin/pembrix.cgi full_cmd=$work/index-full/cgi-bin/pembrix.cgi
  local commands=("$small_cmd" "$mid_cmd" "$big_cmd" "$first_cmd" "$full_cmd")
  local prepares=(true true true "rm -rf $work/index-first/data/.pembrix-index" true)
  local round shift_by n i arguments
  n=${#commands[@]}
  for round in $(seq "$index_rounds"); do
    shift_by=$((round % n))
    arguments=()
    for i in $(seq 0 $((n - 1))); do
      arguments+=(--prepare "${prepares[(i + shift_by) % n]}")
    done
    for i in $(seq 0 $((n - 1))); do
      arguments+=("${commands[(i + shift_by) % n]}")
    done
    hyperfine -N --ignore-failure --warmup 3 --runs "$index_runs" --export-json "$work/index-round-$round.json" \
      "${arguments[@]}" >/dev/null 2>&1
  done
  python3 - "$work" "$small_cmd" "$mid_cmd" "$big_cmd" "$first_cmd" "$full_cmd" "$mid" "$big" <<'PY'
import glob, json, statistics, sys
work, small, mid, big, first, full, mid_records, big_records = sys.argv[1:]
times = {c: [] for c in (small, mid, big, first, full)}
for path in glob.glob(work + "/index-round-*.json"):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
median = {c: statistics.median(t) * 1000 for c, t in times.items()}
print("| request | runs | median | p10 | p90 |")
print("|---|---|---|---|---|")
for name, command in (("pembrix.cgi, log of 100 hits", small),
                      (f"log of {int(mid_records):,} hits, index built", mid),
                      (f"log of {int(big_records):,} hits, index built", big),
                      (f"log of {int(mid_records):,} hits, first request (builds the index)", first),
                      (f"log of {int(mid_records):,} hits, no index can be made (full count)", full)):
    deciles = statistics.quantiles(times[command], n=10)
    print(f"| {name} | {len(times[command])} | {median[command]:.3f} ms | {deciles[0] * 1000:.3f} ms "
          f"| {deciles[-1] * 1000:.3f} ms |")
print()
print(f"- {int(mid_records):,} hits, indexed, against 100 hits: {median[mid] / median[small]:.3f}x (target: at most 1.5x)")
print(f"- {int(big_records):,} hits, indexed, against 100 hits: {median[big] / median[small]:.3f}x (target: at most 2x)")
print(f"- first request of {int(mid_records):,} hits against its full count: {median[first] / median[full]:.3f}x "
      "(target: at most 1.5x)")
PY
  echo
  echo "| log | index file | one count reads |"
  echo "|---|---|---|"
  for site in mid big; do
    echo "| $(stat -c %s "$work/index-$site/data/page") bytes | $(stat -c %s "$work/index-$site/data/.pembrix-index/page") bytes" \
      "| $("$build/bench/index_reads" "$work/index-$site/data/page") |"
  done
  if [ -x /usr/bin/time ]; then
    echo
    echo "| request (/usr/bin/time -v) | maximum resident set | elapsed |"
    echo "|---|---|---|"
    local entry label rebuild
    for entry in "log of $big hits, index built:$big_cmd" "log of $big hits, building the index:$big_cmd:rebuild"; do
      IFS=: read -r label command rebuild <<<"$entry"
      [ -z "$rebuild" ] || rm -rf "$work/index-big/data/.pembrix-index"
      /usr/bin/time -v "$command" >/dev/null 2>"$work/time.log"
      echo "| $label | $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.log") KiB" \
        "| $(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.log") |"
    done
  fi
  rm -rf "$work"/index-*
}

part_machine
for part in in-process process memory server upload index fastcgi soak; do
  if wanted "$part"; then
    echo
    "part_${part//-/_}"
  fi
done
