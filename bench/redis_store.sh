#!/usr/bin/env bash
# Measures the Redis store and prints the tables of bench/RESULTS.md ("Redis
# store"):
#
#   redis     hits with their three counts against plain INCRs, 50 clients,
#             requests/s and µs of Redis CPU per operation; one page hit once
#             a second for 30 days: its memory in Redis, a hit's call on it
#   cgi       hyperfine: pembrix.cgi with the hit logs, with Redis over TCP
#             and over its unix socket; what Redis adds per request
#   fastcgi   lighttpd (mod_fastcgi, one program with PEMBRIX_WORKERS=4) and
#             wrk: requests/s with the hit logs and with Redis
#
# Usage: bench/redis_store.sh [--quick] [--no-build] [--only PART]... [BUILD_DIR]
# The Redis is the shipped configuration (append-only file, fsync on every
# write) started by scripts/redis_test_servers.sh in a scratch directory. A
# measurement, not a test: it fails only when something answers wrongly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/options.sh"
bench_options "$@"
if [ -n "$quick" ]; then
  hits=2000 days=1 runs=20 rounds=1 wrk_seconds=1
else
  hits=200000 days=30 runs=100 rounds=8 wrk_seconds=${PEMBRIX_BENCH_WRK_SECONDS:-10}
fi
if [ -n "$build_it" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEMBRIX_BUILD_BENCH=ON -DPEMBRIX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 4 --target pembrix redis_store_bench >/dev/null
fi
cgi=$build/counter/pembrix.cgi
bench=$build/bench/redis_store_bench
for program in "$cgi" "$bench"; do
  [ -x "$program" ] || { echo "missing $program: build the benchmarks first" >&2; exit 1; }
done
have() { command -v "$1" >/dev/null 2>&1; }
PATH=$PATH:/usr/sbin:/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/pembrix-redis-bench.XXXXXX")
chmod 755 "$work"
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  "$root/scripts/redis_test_servers.sh" stop "$work/redis" >/dev/null 2>&1 || true
  "$root/scripts/redis_test_servers.sh" stop "$work/redis-lazy" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$("$root/scripts/redis_test_servers.sh" standalone "$work/redis")
redis_pid=$(cat "$work/redis/standalone/redis.pid")
socket=$work/redis/standalone/redis.sock
# The same with the append-only file synced once a second: what Redis itself
# costs, apart from the disk's time for an fsync on every write.
lazy_port=$("$root/scripts/redis_test_servers.sh" standalone "$work/redis-lazy")
lazy_pid=$(cat "$work/redis-lazy/standalone/redis.pid")
redis-cli -p "$lazy_port" config set appendfsync everysec >/dev/null

# Sites: the same program and counter lines, hits in the data directory or in Redis.
make_site() { # $1 name, $2 store setting (empty: the hit logs)
  mkdir -p "$work/$1/data"
  install -m 755 "$cgi" "$work/$1/pembrix.cgi"
  sed "s#^datpath=.*#datpath=$work/$1/data/#" "$root/deploy/pembrix.INI" >"$work/$1/pembrix.INI"
  [ -z "$2" ] || echo "store=$2" >>"$work/$1/pembrix.INI"
}
make_site files ""
make_site tcp "redis://127.0.0.1:$port"
make_site unix "unix://$socket"
make_site lazy "redis://127.0.0.1:$lazy_port"
export REQUEST_METHOD=GET QUERY_STRING=page
for site in files tcp unix lazy; do
  "$work/$site/pembrix.cgi" >"$work/answer"
  [ "$(head -c 31 "$work/answer")" = "$(printf 'Content-type: image/gif\n\nGIF89a')" ] ||
    { echo "$site did not answer with a counter badge" >&2; exit 1; }
done

echo "## Redis store"
echo
echo "- Redis $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/'), deploy/redis/pembrix-redis.conf (appendfsync always); $(nproc) CPUs: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); load average at start: $(cut -d ' ' -f 1-3 /proc/loadavg)"

if wanted redis; then
  echo
  echo "### What Redis spends ($hits operations, one connection per client)"
  echo
  echo "appendfsync always (shipped):"
  echo
  echo "| operation | clients | operations | per second | Redis CPU per operation | of it in the command |"
  echo "|---|---|---|---|---|---|"
  "$bench" throughput "redis://127.0.0.1:$port" "$redis_pid" 50 "$hits"
  echo
  echo "appendfsync everysec:"
  echo
  echo "| operation | clients | operations | per second | Redis CPU per operation | of it in the command |"
  echo "|---|---|---|---|---|---|"
  "$bench" throughput "redis://127.0.0.1:$lazy_port" "$lazy_pid" 50 "$hits"
  echo
  echo "| page | memory in Redis | a hit on it |"
  echo "|---|---|---|"
  "$bench" month "redis://127.0.0.1:$lazy_port" "$days"
fi

if wanted cgi; then
  echo
  echo "### CGI: what Redis adds to a request (hyperfine -N, $rounds rounds of $runs runs)"
  echo
  if ! have hyperfine || ! have python3; then
    echo "_skipped: hyperfine or python3 is not installed_"
  else
    commands=("$work/files/pembrix.cgi" "$work/tcp/pembrix.cgi" "$work/unix/pembrix.cgi" "$work/lazy/pembrix.cgi")
    for round in $(seq "$rounds"); do
      shift_by=$((round % 4))
      hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/cgi-$round.json" \
        "${commands[@]:shift_by}" "${commands[@]:0:shift_by}" >/dev/null 2>&1
    done
    python3 - "$work" <<'PY'
import glob, json, statistics, sys
work = sys.argv[1]
times = {}
for path in glob.glob(work + "/cgi-*.json"):
    for result in json.load(open(path))["results"]:
        times.setdefault(result["command"].split("/")[-2], []).extend(result["times"])
median = {k: statistics.median(v) * 1000 for k, v in times.items()}
print("| store | runs | median | p90 |")
print("|---|---|---|---|")
for name, label in (("files", "hit logs"), ("tcp", "Redis, TCP loopback"), ("unix", "Redis, unix socket"),
                    ("lazy", "Redis, TCP loopback, appendfsync everysec")):
    print(f"| {label} | {len(times[name])} | {median[name]:.3f} ms | {statistics.quantiles(times[name], n=10)[-1] * 1000:.3f} ms |")
print()
print(f"- Redis adds {median['tcp'] - median['files']:.3f} ms per request over TCP, "
      f"{median['unix'] - median['files']:.3f} ms over the unix socket, with an fsync per hit; "
      f"{median['lazy'] - median['files']:.3f} ms with appendfsync everysec (target: at most 0.3 ms)")
PY
  fi
fi

if wanted fastcgi; then
  echo
  echo "### Through lighttpd in FastCGI mode (4 workers; wrk -t4 -c32 -d${wrk_seconds}s)"
  echo
  if ! have wrk || ! have lighttpd; then
    echo "_skipped: wrk or lighttpd is not installed_"
  else
    http_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$work/htdocs"
    {
      echo "server.document-root = \"$work/htdocs\""
      echo "server.bind = \"127.0.0.1\""
      echo "server.port = $http_port"
      echo "server.errorlog = \"$work/lighttpd.log\""
      echo 'server.modules += ( "mod_fastcgi" )'
      echo 'fastcgi.server = ('
      for site in files tcp lazy; do
        echo "  \"/$site\" => (( \"socket\" => \"$work/$site.sock\", \"bin-path\" => \"$work/$site/pembrix.cgi\","
        echo "    \"max-procs\" => 1, \"bin-environment\" => ( \"PEMBRIX_WORKERS\" => \"4\" ), \"check-local\" => \"disable\" )),"
      done
      echo ')'
    } >"$work/lighttpd.conf"
    lighttpd -D -f "$work/lighttpd.conf" &
    server_pid=$!
    for attempt in $(seq 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null && break
      sleep 0.1
    done
    before=$(redis-cli -p "$port" hget "pembrix:{$(printf fpage | od -An -tx1 | tr -d ' \n')}:m" _ | cut -d ' ' -f 1)
    echo "| store | requests | requests/s | mean latency | answers not 2xx |"
    echo "|---|---|---|---|---|"
    for site in files tcp lazy files tcp lazy; do
      line=$(wrk -t4 -c32 -d"${wrk_seconds}s" "http://127.0.0.1:$http_port/$site?fpage" | tr -s ' ')
      requests=$(echo "$line" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
      rps=$(echo "$line" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
      p50=$(echo "$line" | sed -n 's/^ *Latency \([^ ]*\).*/\1/p')
      errors=$(echo "$line" | sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p')
      echo "| $site | $requests | $rps | $p50 | ${errors:-0} |"
      echo "$site $rps" >>"$work/fcgi-rps"
    done
    after=$(redis-cli -p "$port" hget "pembrix:{$(printf fpage | od -An -tx1 | tr -d ' \n')}:m" _ | cut -d ' ' -f 1)
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    echo
    python3 - "$work/fcgi-rps" "${before:-0}" "${after:-0}" <<'PY'
import statistics, sys
rps = {}
for line in open(sys.argv[1]):
    name, value = line.split()
    rps.setdefault(name, []).append(float(value))
files, tcp, lazy = (statistics.median(rps[name]) for name in ("files", "tcp", "lazy"))
print(f"- median requests/s: hit logs {files:.0f}; Redis {tcp:.0f} ({tcp / files:.3f}x), with appendfsync "
      f"everysec {lazy:.0f} ({lazy / files:.3f}x) (target: at least 0.8x)")
if int(sys.argv[3] or 0) <= int(sys.argv[2] or 0):
    print("- NOTE: Redis got no hits from the FastCGI workers: this build's FastCGI front end does not go through "
          "the store selection (counter/store/store_selection.h)")
PY
  fi
fi
