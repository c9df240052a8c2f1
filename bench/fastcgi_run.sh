#!/usr/bin/env bash
# pembrix.cgi's FastCGI mode through real web servers, side by side with its
# floor and with its own CGI mode, in one run:
#
#   lighttpd  one server process; mod_fastcgi with 4 workers of pembrix.cgi
#             (max-procs 4), the same with 4 of the FastCGI floor
#             (bench/fastcgi_floor.c, a libfcgi responder writing a fixed
#             badge), and mod_cgi starting pembrix.cgi per request;
#   nginx     4 worker processes; 8 FastCGI workers of pembrix.cgi on one
#             socket (PEMBRIX_WORKERS=8) and 8 of the floor (spawn-fcgi -F 8).
#
# Each configuration has a server of its own on a loopback port and a site of
# its own, whose page starts with a log of 10^5 hits spread over 400 days; every
# request appends one, and the logs' sizes at the end are reported. The
# measurements are wrk -t4 -c64 for a fixed time after a short warm-up, in a
# rotating order, several rounds; the figures are the medians over the rounds.
#
# Answers are checked two ways. wrk checks every one (bench/badge_check.lua):
# a 200, image/gif, the no-cache field of the site's configuration, a GIF89a of
# 160x40 with its trailer, of the badge's size give or take a quarter. After
# each measurement one answer fetched with curl is compared byte for byte with
# the program's own answer for the same log (pembrix.cgi run as a CGI with
# ?page&view, which shows the counts without adding a hit), or for a floor with
# the floor's fixed badge. wrk's check sees every answer but only their shape;
# the sample sees the counts and every byte, which a Lua check could only do
# by drawing the badge itself.
#
# The servers' configurations are the deployed ones, so the limits and header
# fields are the same for the program and its floor: nginx includes
# deploy/nginx/pembrix.conf with the workers' socket; lighttpd's CGI setup is
# deploy/lighttpd/pembrix.conf, its FastCGI setup that file followed by
# deploy/lighttpd/pembrix-fastcgi.conf (4 workers started by lighttpd), the
# floor standing in the site under the program's name.
#
# Usage: bench/fastcgi_run.sh [--quick] BUILD_DIR
#   --quick   one short round, to prove the chain and the checks; the
#             figures mean nothing and no speed is asserted
# Environment: PEMBRIX_BENCH_WRK_SECONDS (default 10),
#   PEMBRIX_BENCH_FASTCGI_ROUNDS (default 3).
# A measurement, not a test: it fails only when an answer is wrong or a
# server does not start. A server whose program is missing is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PATH=$PATH:/usr/sbin:/sbin

quick=
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
build=$(realpath "${1:?usage: fastcgi_run.sh [--quick] BUILD_DIR}")
cgi=$build/counter/pembrix.cgi
floor=$build/bench/fastcgi_floor
if [ -n "$quick" ]; then
  seconds=1 warmup=0 rounds=1
else
  seconds=${PEMBRIX_BENCH_WRK_SECONDS:-10} warmup=2 rounds=${PEMBRIX_BENCH_FASTCGI_ROUNDS:-3}
fi

have() { command -v "$1" >/dev/null 2>&1; }
skip() { echo "_skipped: $1_"; }
for tool in wrk curl python3; do
  have "$tool" || { skip "$tool is not installed (scripts/setup.sh bench)"; exit 0; }
done
[ -x "$cgi" ] || { echo "missing $cgi" >&2; exit 1; }
if [ ! -x "$floor" ]; then
  skip "no $floor: libfcgi-dev was missing when the benchmarks were built (scripts/setup.sh bench)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pembrix-fastcgi.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# As root the servers and the workers run as the web server's user, as in
# production.
web_user=
as_web_user=()
if [ "$(id -u)" = 0 ] && id -u www-data >/dev/null 2>&1; then
  web_user=www-data
  as_web_user=(setpriv --reuid=www-data --regid=www-data --init-groups)
fi
mkdir -p "$work/logs" "$work/run"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() { # $1 port, $2 pid, $3 name
  local attempt
  for attempt in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "$3 did not start; its logs:" >&2
  tail -n 20 "$work"/logs/* >&2 || true
  exit 1
}

wait_for_socket() { # $1 path, $2 name
  local attempt
  for attempt in $(seq 100); do
    [ -S "$1" ] && return 0
    sleep 0.1
  done
  echo "$2 did not open $1" >&2
  exit 1
}

# A site: the program and its settings as installed, a data directory, and a
# page whose log holds 10^5 hits over the 400 days before now, in the order
# appends leave them.
make_site() { # $1 name
  local site=$work/$1
  mkdir -p "$site/cgi-bin" "$site/data" "$site/htdocs"
  install -m 755 "$cgi" "$site/cgi-bin/pembrix.cgi"
  sed "s#^datpath=.*#datpath=$site/data/#" "$root/deploy/pembrix.INI" >"$site/cgi-bin/pembrix.INI"
  python3 - "$site/data/page" <<'PY'
import struct, sys, time
records, span, end = 100_000, 400 * 86400, int(time.time())
times = [end - (span - 1 - i * span // records) for i in range(records)]
with open(sys.argv[1], "wb") as log:
    log.write(struct.pack(f"<{records}I", *times))
PY
  [ -z "$web_user" ] || chown -R "$web_user:" "$site/data"
}

# The configurations measured, as name:port, and for each the processes whose
# CPU time is its server's and its workers' (see cpu_ticks).
configs=()
declare -A server_cpu worker_cpu

# CPU time in clock ticks of each group of processes named, and last the
# machine's busy ticks (all CPUs): "self:PIDS" the processes' own time,
# "below:PIDS" their descendants' (own and reaped children's) and the
# children they reaped, "tree:PIDS" both. PIDS are separated by commas; an
# empty group is 0. Reaped children count for the CGI programs, which end.
cpu_ticks() {
  python3 - "$@" <<'PY'
import os, sys
stats = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            text = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        # ppid, then utime stime cutime cstime
        stats[int(entry)] = (int(fields[1]), sum(map(int, fields[11:13])), sum(map(int, fields[13:15])))
children = {}
for pid, (ppid, _, _) in stats.items():
    children.setdefault(ppid, []).append(pid)
def below(pid):
    total = stats[pid][2] if pid in stats else 0
    for child in children.get(pid, []):
        total += stats[child][1] + below(child)
    return total
out = []
for group in sys.argv[1:]:
    mode, _, pids = group.partition(":")
    total = 0
    for pid in (int(p) for p in pids.split(",") if p):
        own = stats[pid][1] if pid in stats else 0
        total += {"self": own, "below": below(pid), "tree": own + below(pid)}[mode]
    out.append(str(total))
cpu = open("/proc/stat").readline().split()[1:]
out.append(str(sum(map(int, cpu)) - int(cpu[3]) - int(cpu[4])))
print(" ".join(out))
PY
}

# lighttpd: one server per configuration, so that none shares a process with
# another's load.
lighttpd_conf() { # $1 name, $2 port, $3 mode: cgi, static, or fastcgi
  local name=$1 port=$2 site=$work/$1
  {
    echo "server.document-root = \"$site/htdocs\""
    echo "server.bind = \"127.0.0.1\""
    echo "server.port = $port"
    echo "server.errorlog = \"$work/logs/$name.log\""
    echo "var.pembrix_dir = \"$site/cgi-bin\""
    if [ -n "$web_user" ]; then
      echo "server.username = \"$web_user\""
      echo "server.groupname = \"$web_user\""
    fi
    case "$3" in
      cgi) echo "include \"$root/deploy/lighttpd/pembrix.conf\"" ;;
      static)
        # The badge's URL answered with the floor's GIF as a file, and the
        # deployed header fields.
        echo 'server.modules += ( "mod_alias", "mod_setenv" )'
        echo 'mimetype.assign = ( ".gif" => "image/gif" )'
        echo "alias.url = ( \"/cgi-bin/pembrix.cgi\" => \"$site/htdocs/badge.gif\" )"
        echo 'setenv.set-response-header = ( "Cache-Control" => "no-cache, no-store, must-revalidate", "Expires" => "0" )'
        ;;
      fastcgi)
        # The deployed FastCGI setup: lighttpd starts 4 workers of the
        # site's pembrix.cgi, each on a socket of its own.
        echo "include \"$root/deploy/lighttpd/pembrix.conf\""
        echo "var.pembrix_fastcgi_socket = \"$work/run/$name.sock\""
        echo "include \"$root/deploy/lighttpd/pembrix-fastcgi.conf\""
        ;;
    esac
  } >"$work/$name-lighttpd.conf"
}

start_lighttpd() { # $1 name, $2 mode: pembrix, floor, cgi or static
  local port
  port=$(free_port)
  make_site "$1"
  tail -c +26 <(env -i REQUEST_METHOD=GET "$build/bench/floor_badge") >"$work/$1/htdocs/badge.gif"
  case "$2" in
    pembrix) lighttpd_conf "$1" "$port" fastcgi ;;
    # The floor stands in the site for the program, under its name, so that
    # the deployed configuration starts it.
    floor)
      install -m 755 "$floor" "$work/$1/cgi-bin/pembrix.cgi"
      lighttpd_conf "$1" "$port" fastcgi
      ;;
    *) lighttpd_conf "$1" "$port" "$2" ;;
  esac
  [ -z "$web_user" ] || chown "$web_user:" "$work/logs" "$work/run"
  lighttpd -D -f "$work/$1-lighttpd.conf" 2>>"$work/logs/$1.stderr" &
  pids+=($!)
  wait_for_port "$port" "$!" "lighttpd ($1)"
  configs+=("$1:$port")
  server_cpu[$1]=self:$!
  worker_cpu[$1]=below:$!
}

# nginx: one server with 4 worker processes and two virtual hosts, each the
# deployed configuration with its own FastCGI socket. pembrix.cgi's workers
# are started by their own supervisor, the floor's by spawn-fcgi, both with
# the listening socket as standard input.
start_nginx() {
  local pembrix_port floor_port user_line=
  pembrix_port=$(free_port)
  floor_port=$(free_port)
  make_site nginx-pembrix
  make_site nginx-floor
  make_site nginx-static
  tail -c +26 <(env -i REQUEST_METHOD=GET "$build/bench/floor_badge") >"$work/nginx-static/htdocs/badge.gif"
  local static_port
  static_port=$(free_port)
  install -m 755 "$floor" "$work/nginx-floor/cgi-bin/fastcgi_floor"
  mkdir -p "$work/nginx-temp"
  [ -z "$web_user" ] || user_line="user $web_user $web_user;"
  local spawn_user=()
  [ -z "$web_user" ] || spawn_user=(-u "$web_user" -g "$web_user")
  PEMBRIX_WORKERS=8 spawn-fcgi -n -s "$work/run/nginx-pembrix.sock" -M 0666 "${spawn_user[@]}" \
    -- "$work/nginx-pembrix/cgi-bin/pembrix.cgi" >>"$work/logs/nginx-pembrix.stderr" 2>&1 &
  pids+=($!)
  worker_cpu[nginx-pembrix]=tree:$!
  spawn-fcgi -F 8 -P "$work/run/nginx-floor.pids" -s "$work/run/nginx-floor.sock" -M 0666 "${spawn_user[@]}" \
    -- "$work/nginx-floor/cgi-bin/fastcgi_floor" >>"$work/logs/nginx-floor.stderr" 2>&1
  local pid floor_pids=
  # spawn-fcgi ends its list of process ids without a line feed.
  while read -r pid || [ -n "$pid" ]; do
    pids+=("$pid")
    floor_pids=$floor_pids${floor_pids:+,}$pid
  done <"$work/run/nginx-floor.pids"
  worker_cpu[nginx-floor]=tree:$floor_pids
  wait_for_socket "$work/run/nginx-pembrix.sock" "pembrix.cgi (PEMBRIX_WORKERS=8)"
  cat >"$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 4;
pid $work/run/nginx.pid;
error_log $work/logs/nginx.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx-temp/body;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    proxy_temp_path $work/nginx-temp/proxy;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    server {
        listen 127.0.0.1:$pembrix_port;
        root $work/nginx-pembrix/htdocs;
        set \$pembrix_dir $work/nginx-pembrix/cgi-bin;
        set \$pembrix_fcgiwrap unix:$work/run/nginx-pembrix.sock;
        include $root/deploy/nginx/pembrix.conf;
    }
    server {
        listen 127.0.0.1:$floor_port;
        root $work/nginx-floor/htdocs;
        set \$pembrix_dir $work/nginx-floor/cgi-bin;
        set \$pembrix_fcgiwrap unix:$work/run/nginx-floor.sock;
        include $root/deploy/nginx/pembrix.conf;
    }
    # The badge's URL answered with the floor's GIF as a file, and the
    # deployed header fields.
    server {
        listen 127.0.0.1:$static_port;
        location = /cgi-bin/pembrix.cgi {
            root $work/nginx-static/htdocs;
            try_files /badge.gif =404;
            default_type image/gif;
            add_header Cache-Control "no-cache, no-store, must-revalidate" always;
            add_header Expires "0" always;
        }
    }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/nginx.log" 2>>"$work/logs/nginx.stderr" &
  pids+=($!)
  wait_for_port "$pembrix_port" "$!" nginx
  configs+=("nginx-pembrix:$pembrix_port" "nginx-floor:$floor_port" "nginx-static:$static_port")
  local name
  for name in nginx-pembrix nginx-floor nginx-static; do
    server_cpu[$name]=tree:$!
  done
}

# The GIF that pembrix.cgi itself answers for the site's page now, without a
# hit; for a floor, its fixed badge.
reference_gif() { # $1 name, $2 file
  local site=$work/$1
  if [[ $1 == *floor ]] || [[ $1 == *static ]]; then
    env -i REQUEST_METHOD=GET QUERY_STRING=page "$build/bench/floor_badge" >"$2.cgi"
  else
    (cd "$site" && env -i REQUEST_METHOD=GET QUERY_STRING='page&view' "$site/cgi-bin/pembrix.cgi" >"$2.cgi")
  fi
  tail -c +26 "$2.cgi" >"$2"
  [ "$(head -c 25 "$2.cgi")" = "$(printf 'Content-type: image/gif\n\n')" ] ||
    { echo "$1: the reference answer has no badge header" >&2; exit 1; }
}

# One answer fetched with curl, compared byte for byte with the reference.
# A count can move between the two (a record leaving the day's window in
# that second), so one mismatch is tried again.
sample_matches() { # $1 name, $2 port
  local attempt
  for attempt in 1 2; do
    curl -sS -o "$work/sample.gif" "http://127.0.0.1:$2/cgi-bin/pembrix.cgi?page"
    reference_gif "$1" "$work/reference.gif"
    cmp -s "$work/sample.gif" "$work/reference.gif" && return 0
  done
  return 1
}

size_bounds() { # $1 name, $2 port: the accepted size range of a badge
  curl -sS -o "$work/first.gif" "http://127.0.0.1:$2/cgi-bin/pembrix.cgi?page"
  local size
  size=$(stat -c %s "$work/first.gif")
  echo "$((size * 3 / 4)) $((size * 5 / 4))"
}

start_all() {
  if have lighttpd; then
    start_lighttpd lighttpd-pembrix pembrix
    start_lighttpd lighttpd-floor floor
    start_lighttpd lighttpd-cgi cgi
    start_lighttpd lighttpd-static static
  else
    skip "lighttpd is not installed"
  fi
  if have nginx && have spawn-fcgi; then
    start_nginx
  else
    skip "nginx or spawn-fcgi is not installed"
  fi
}

# With PEMBRIX_BENCH_PERF set, the first round of each pembrix.cgi FastCGI
# configuration is also sampled with perf (cpu-clock, the workers only), and
# the functions that take most of the workers' time are printed at the end.
profile_workers() { # $1 name, $2 round
  [ -n "${PEMBRIX_BENCH_PERF:-}" ] && [ "$2" = 1 ] && [[ $1 == *-pembrix ]] && have perf || return 0
  local pids
  pids=$(python3 - "${worker_cpu[$1]#*:}" <<'PY'
import os, sys
roots = [int(p) for p in sys.argv[1].split(",") if p]
parent = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            text = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        parent[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])
def descends(pid):
    while pid in parent and pid > 1:
        pid = parent[pid]
        if pid in roots:
            return True
    return False
print(",".join(str(p) for p in parent if descends(p)))
PY
)
  [ -n "$pids" ] || return 0
  sleep 1
  perf record -q -e cpu-clock -F 2000 -g -p "$pids" -o "$work/$1.perf" -- sleep $((seconds > 3 ? seconds - 2 : 1)) \
    >/dev/null 2>&1 || true
}

echo "## FastCGI through lighttpd and nginx (wrk -t4 -c64 -d${seconds}s, loopback, $rounds rounds)"
echo
[ -z "$quick" ] || echo "- a quick run: its figures mean nothing, only its checks do"
echo "- load average at start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
start_all
[ ${#configs[@]} -gt 0 ] || exit 0
echo
echo "| configuration | round | requests | requests/s | p50 latency | p99 latency | errors | not 200 | wrong | sample | CPU µs/request: server, workers, wrk | machine busy |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
failed=
: >"$work/figures"
for round in $(seq "$rounds"); do
  shift_by=$(((round - 1) % ${#configs[@]}))
  for entry in "${configs[@]:shift_by}" "${configs[@]:0:shift_by}"; do
    name=${entry%%:*} port=${entry##*:}
    url="http://127.0.0.1:$port/cgi-bin/pembrix.cgi?page"
    read -r low high < <(size_bounds "$name" "$port")
    if [ "$warmup" -gt 0 ]; then
      wrk -t4 -c64 -d"${warmup}s" -s "$root/bench/badge_check.lua" "$url" -- "$low" "$high" >/dev/null
    fi
    read -r server_before workers_before busy_before < <(cpu_ticks "${server_cpu[$name]}" "${worker_cpu[$name]:-self:}")
    started=$(date +%s.%N)
    profile_workers "$name" "$round" &
    profiler=$!
    line=$(/usr/bin/time -f 'wrk_cpu %U %S' -o "$work/wrk.time" \
      wrk -t4 -c64 -d"${seconds}s" -s "$root/bench/badge_check.lua" "$url" -- "$low" "$high" | grep '^requests')
    read -r server_after workers_after busy_after < <(cpu_ticks "${server_cpu[$name]}" "${worker_cpu[$name]:-self:}")
    elapsed=$(python3 -c "import time; print(time.time() - $started)")
    wait "$profiler"
    read -r _ requests _ errors _ not_ok _ wrong _ rps _ p50 _ p99 <<<"$line"
    read -r _ wrk_user wrk_system < <(grep '^wrk_cpu' "$work/wrk.time")
    # CPU microseconds per request: ticks are 1/100 s (USER_HZ).
    per_request() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 1e6 / max(int(sys.argv[2]), 1):.1f}')" "$1" "$requests"; }
    server_us=$(per_request "$(((server_after - server_before)))e-2")
    workers_us=$(per_request "$(((workers_after - workers_before)))e-2")
    wrk_us=$(per_request "$(python3 -c "print($wrk_user + $wrk_system)")")
    busy=$(python3 -c "print(f'{($busy_after - $busy_before) / ($(nproc) * $elapsed):.0f}')")
    sample=ok
    sample_matches "$name" "$port" || { sample=DIFFERENT; failed=1; }
    echo "| $name | $round | $requests | $rps | $p50 ms | $p99 ms | $errors | $not_ok | $wrong | $sample | $server_us, $workers_us, $wrk_us | $busy% |"
    echo "$name $rps $p50 $p99 $round" >>"$work/figures"
    [ "$errors" = 0 ] && [ "$not_ok" = 0 ] && [ "$wrong" = 0 ] && [ "$requests" -gt 0 ] || failed=1
  done
done
echo
for entry in "${configs[@]}"; do
  name=${entry%%:*}
  [[ $name == *floor ]] || [[ $name == *static ]] && continue
  echo "- $name: the page's log holds $(($(stat -c %s "$work/$name/data/page") / 4)) hits at the end (100000 at the start)"
done
echo "- load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
python3 - "$work/figures" <<'PY'
import statistics, sys
rows = {}
by_round = {}
for line in open(sys.argv[1]):
    name, rps, p50, p99, round_number = line.split()
    rows.setdefault(name, []).append((float(rps), float(p50), float(p99)))
    by_round.setdefault(round_number, {})[name] = float(rps)
median = {name: statistics.median(r[0] for r in values) for name, values in rows.items()}
p99 = {name: statistics.median(r[2] for r in values) for name, values in rows.items()}
print("| configuration | median requests/s | median p99 |")
print("|---|---|---|")
for name in rows:
    print(f"| {name} | {median[name]:.1f} | {p99[name]:.2f} ms |")
print()
# The ratio of the medians, and the ratio within each round, whose two
# measurements lie close in time and so under much the same load.
def ratio(a, b, target, what):
    if a in median and b in median:
        value = median[a] / median[b]
        rounds = ", ".join(f"{r[a] / r[b]:.3f}x" for r in by_round.values() if a in r and b in r)
        print(f"- {what}: {value:.3f}x (target: at least {target}x; {'met' if value >= target else 'not met'}); "
              f"round by round: {rounds}")
ratio("lighttpd-pembrix", "lighttpd-floor", 0.9, "lighttpd, pembrix.cgi FastCGI against the FastCGI floor")
ratio("lighttpd-pembrix", "lighttpd-cgi", 40, "lighttpd, pembrix.cgi FastCGI against its CGI mode")
ratio("nginx-pembrix", "nginx-floor", 0.6, "nginx, pembrix.cgi FastCGI against the FastCGI floor")
PY
for profile in "$work"/*.perf; do
  [ -e "$profile" ] || continue
  echo
  echo "Where $(basename "$profile" .perf)'s workers spend their time (perf, cpu-clock, self time, top 30):"
  echo
  echo '```'
  perf report -i "$profile" --no-children --sort dso,symbol --percent-limit 0.7 --stdio -g none 2>/dev/null |
    grep -v -e '^#' -e '^$' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' | head -n 30
  echo '```'
done
if [ -n "$failed" ]; then
  echo "some answers failed or were wrong; the servers' logs:" >&2
  tail -n 20 "$work"/logs/* >&2 || true
  exit 1
fi
