# shellcheck shell=bash
# Shared by the end-to-end tests: a site made by the demo script, servers
# started on free loopback ports and always stopped with whatever they
# started, HTTP checks with curl, the badge that the program writes when run
# directly, and the FastCGI workers: finding them, and starting them as the
# systemd units would.
#
# Expects in the environment: PEMBRIX_CGI (the built program),
# PEMBRIX_SOURCE_DIR (the checkout) and PEMBRIX_E2E_WORK (a folder of its own
# under the build folder, emptied here).

set -euo pipefail

test_name=$(basename "$0" .sh)
cgi=${PEMBRIX_CGI:?PEMBRIX_CGI must name the built pembrix.cgi}
source_dir=${PEMBRIX_SOURCE_DIR:?PEMBRIX_SOURCE_DIR must name the checkout}
work=${PEMBRIX_E2E_WORK:?PEMBRIX_E2E_WORK must name a work folder}

fail() {
  echo "FAIL ($test_name): $*" >&2
  exit 1
}

note() {
  echo "ok - $*"
}

# Servers live in /usr/sbin, which is not on every user's PATH. A missing
# program fails the test: a server that cannot be tried must not pass.
require_program() {
  local program=$1 package=$2 found
  found=$(PATH=$PATH:/usr/sbin:/sbin command -v "$program") ||
    fail "$program is not installed; install the Debian package $package (scripts/setup.sh e2e)"
  echo "$found"
}

# The servers run the program as www-data when the test runs as root (Apache
# refuses root, and the others should not be tried only as root); otherwise as
# the test's own user.
web_user=
as_web_user=()
if [ "$(id -u)" -eq 0 ]; then
  web_user=www-data
  id -u "$web_user" >/dev/null 2>&1 || web_user=nobody
  as_web_user=(setpriv --reuid="$web_user" --regid="$web_user" --init-groups)
fi

give_to_web_user() {
  [ -z "$web_user" ] || chown -R "$web_user:" "$@"
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
# The web user must reach the program and its data; when the build folder is
# closed to it, the site moves to a fresh folder under /tmp. So it does when
# the folder's path leaves too little of the 107 bytes that a Unix socket's
# path may have for the sockets inside it.
if { [ -n "$web_user" ] && ! "${as_web_user[@]}" test -x "$work"; } || [ ${#work} -gt 64 ]; then
  work=$(mktemp -d /tmp/pembrix-e2e.XXXXXX)
  chmod 755 "$work"
  trap_remove_work=$work
fi
echo "work folder: $work"

# Every program started here writes into $work/logs, which the web user owns:
# lighttpd opens its log only after taking that user's identity.
mkdir -p "$work/logs"
give_to_web_user "$work/logs"

show_logs() {
  local file
  for file in "$work"/logs/*; do
    [ -f "$file" ] || continue
    echo "--- $file:" >&2
    cat "$file" >&2
  done
}

# Process ids are handed out again once a process has ended, on a busy
# machine within seconds. So every process that a test starts or finds below
# one it started is remembered with the time it started, and a process that
# has the same id but started at another time is someone else's: it is never
# waited for nor signalled.
declare -A start_times=()

# The state and the start time (in clock ticks after boot) of a process.
process_state() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[0]} ${fields[19]}"
}

# The processes are the test's own, as they are now.
remember() {
  local pid state start
  for pid in "$@"; do
    read -r state start < <(process_state "$pid") && start_times[$pid]=$start
  done
}

# A remembered process still runs; one that has ended but has not been
# waited for yet counts as gone.
alive() {
  local state start
  read -r state start < <(process_state "$1") || return 1
  [ "$state" != Z ] && [ "$start" = "${start_times[$1]:-}" ]
}

# The processes below `pid`: its children, theirs, and so on.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Waits, at most `tenths` tenths of a second, until none of the processes is
# alive; false when one still is.
all_gone() {
  local tenths=$1 pid
  shift
  for _ in $(seq "$tenths"); do
    for pid in "$@"; do
      if alive "$pid"; then
        sleep 0.1
        continue 2
      fi
    done
    return 0
  done
  return 1
}

# Servers are stopped as they are meant to be, with SIGTERM, and given five
# seconds to stop what they started: web server workers, CGI daemons,
# FastCGI workers. Whatever of them is left then is killed, so that no
# process outlives the test, also when a server was killed itself.
server_pids=()
stop_servers() {
  local pid descendant started=()
  for pid in "${server_pids[@]}"; do
    alive "$pid" || continue
    started+=("$pid")
    while read -r descendant; do
      remember "$descendant"
      started+=("$descendant")
    done < <(descendants "$pid")
  done
  for pid in "${server_pids[@]}"; do
    ! alive "$pid" || kill -TERM "$pid" 2>/dev/null || true
  done
  if [ "${#started[@]}" -ne 0 ] && ! all_gone 50 "${started[@]}"; then
    for pid in "${started[@]}"; do
      ! alive "$pid" || kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  server_pids=()
}
# Paths outside the work folder that a request might make appear, removed on
# the way out whatever happened.
remove_on_exit=()
on_exit() {
  local status=$?
  [ "$status" -eq 0 ] || show_logs
  stop_servers
  [ "${#remove_on_exit[@]}" -eq 0 ] || rm -rf "${remove_on_exit[@]}"
  [ -z "${trap_remove_work:-}" ] || rm -rf "$trap_remove_work"
}
trap on_exit EXIT

# A port on which nothing listens now, from a range that the system does not
# hand out on its own, checked against the listening sockets in /proc. The
# end-to-end tests run side by side: each passes its own slot (1 to 15), and
# ports are slot + a multiple of 16, so two of them never pick the same one.
free_port() {
  local slot=$1 listening=() port local_address state _
  while read -r _ local_address _ state _; do
    [ "$state" = 0A ] && listening+=($((16#${local_address##*:})))
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -v local_address)
  for _ in $(seq 100); do
    port=$((20000 + 16 * (RANDOM % 750) + slot))
    [[ " ${listening[*]} " == *" $port "* ]] || { echo "$port"; return; }
  done
  fail "no free loopback port found"
}

# Starts a program in the background, its output in $work/logs/NAME.out, and
# remembers it for stop_servers.
start_background() {
  local name=$1
  shift
  "$@" >>"$work/logs/$name.out" 2>&1 &
  server_pids+=($!)
  remember $!
}

# Waits, a bounded while, until the command succeeds; the logs are shown on
# the way out when it does not.
wait_until() {
  local what=$1
  shift
  wait_until_quietly 100 "$@" || fail "$what"
}

# Waits at most `tenths` tenths of a second until the command succeeds; false
# when it has not.
wait_until_quietly() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return
    sleep 0.1
  done
  return 1
}

answers() {
  curl -s -o /dev/null "$1"
}

# Starts a web server and waits until it answers on the port.
start_server() {
  local port=$1 name=$2
  shift 2
  start_background "$name" "$@"
  wait_until "$name did not start listening on 127.0.0.1:$port" answers "http://127.0.0.1:$port/"
}

# Number of hits in a hit log, 4 bytes each; 0 when there is no log.
records_in() {
  if [ -e "$1" ]; then
    echo $(($(stat -c %s "$1") / 4))
  else
    echo 0
  fi
}

log_records() {
  records_in "$1/data/$2"
}

# GET, or with curl arguments another request, into $work/headers and
# $work/body; prints the status code.
http() {
  curl -sS -D "$work/headers" -o "$work/body" -w '%{http_code}' "$@"
}

header() {
  tr -d '\r' <"$work/headers" | awk -v name="$1" '
    { split($0, kv, ": "); if (tolower(kv[1]) == tolower(name)) { print substr($0, length(kv[1]) + 3); exit } }'
}

# The methods that the Allow fields of the last answer name, sorted, on one
# line: several fields make one list, and empty elements count for nothing.
allowed_methods() {
  tr -d '\r' <"$work/headers" |
    awk 'tolower($0) ~ /^allow:/ { sub(/^[^:]*:/, ""); print }' |
    tr ',' '\n' | tr -d ' \t' | { grep -v '^$' || true; } | LC_ALL=C sort | paste -sd ' ' -
}

# Everything that a request could change under a directory: names, types,
# modes, owners, sizes, modification times and contents.
tree_state() {
  (
    cd "$1"
    find . -printf '%p %y %m %U %s %T@\n' | LC_ALL=C sort
    find . -type f -exec sha256sum {} + | LC_ALL=C sort -k 2
  )
}

# `bytes` bytes of `text` repeated, the last copy cut short.
repeated_text() {
  awk -v text="$1" -v bytes="$2" 'BEGIN {
    s = text
    while (length(s) < bytes) s = s s
    printf "%s", substr(s, 1, bytes)
  }'
}

expect_equal() {
  [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

# The last answer was a badge that no cache may keep.
expect_badge_answer() {
  local what=$1 status=$2
  expect_equal "$what: status" "$status" 200
  expect_equal "$what: Content-Type" "$(header Content-Type)" "image/gif"
  expect_equal "$what: Cache-Control" "$(header Cache-Control)" "no-cache, no-store, must-revalidate"
  expect_equal "$what: Expires" "$(header Expires)" "0"
  # No request field chooses what the badge looks like.
  expect_equal "$what: Vary" "$(header Vary)" ""
}

# Runs the program directly, as a web server would for a GET of `query`, on a
# copy of the site whose log for `page` holds its first `records` records; the
# GIF goes to `gif`, without the header, which is checked byte for byte.
# The windows of the site's settings are an hour or more, so a second that
# ticks between the request and this run cannot change a count.
direct_badge() {
  local site=$1 query=$2 page=$3 records=$4 gif=$5 expected_header=$6
  local copy=$work/direct
  rm -rf "$copy"
  mkdir -p "$copy/cgi-bin" "$copy/data"
  cp "$site/cgi-bin/pembrix.cgi" "$copy/cgi-bin/"
  sed "s|^datpath=.*|datpath=$copy/data/|" "$site/cgi-bin/pembrix.INI" >"$copy/cgi-bin/pembrix.INI"
  cp "$site"/data/*INI "$copy/data/"
  if [ -n "$page" ] && [ -e "$site/data/$page" ]; then
    head -c $((records * 4)) "$site/data/$page" >"$copy/data/$page"
  fi
  local status=0
  env -i REQUEST_METHOD=GET QUERY_STRING="$query" "$copy/cgi-bin/pembrix.cgi" >"$copy/answer" || status=$?
  local header_size=${#expected_header}
  cmp -s <(head -c "$header_size" "$copy/answer") <(printf '%s' "$expected_header") ||
    fail "direct run for '$query' (status $status) did not start with the image header"
  tail -c +$((header_size + 1)) "$copy/answer" >"$gif"
}

counter_header=$'Content-type: image/gif\n\n'
error_header=$'Content-type: image/gif\r\n\r\n'

# One request that must count `page` once and answer with the same badge as a
# direct run on the log as it stood before.
expect_counted() {
  local what=$1 site=$2 page=$3
  shift 3
  local before status after
  before=$(log_records "$site" "$page")
  status=$(http "$@") || fail "$what: the request failed"
  expect_badge_answer "$what" "$status"
  after=$(log_records "$site" "$page")
  expect_equal "$what: hits logged for $page" "$after" $((before + 1))
  direct_badge "$site" "$page" "$page" "$before" "$work/direct.gif" "$counter_header"
  cmp -s "$work/body" "$work/direct.gif" ||
    fail "$what: the badge differs from the one the program writes when run directly"
  note "$what"
}

# The FastCGI workers below `owner` (a web server or the workers' supervisor):
# the processes that run `program`, one process id a line.
program_processes() {
  local owner=$1 program pid
  program=$(realpath "$2")
  for pid in $(descendants "$owner"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != "$program" ] || echo "$pid"
  done
}

# How many workers deploy/lighttpd/pembrix-fastcgi.conf has lighttpd start.
lighttpd_workers() {
  sed -n 's/^ *"max-procs" => \([0-9]*\),$/\1/p' "$source_dir/deploy/lighttpd/pembrix-fastcgi.conf"
}

# Waits until `owner` runs `count` workers of `program`, lists them in the
# array `workers` and remembers them. Workers that start under strace on a busy machine may
# take seconds, so the wait is longer than for a server to listen.
wait_for_workers() {
  local owner=$1 program=$2 count=$3
  [ -n "$count" ] || fail "the configuration does not say how many workers run"
  # shellcheck disable=SC2317 # called by wait_until
  workers_running() {
    [ "$(program_processes "$owner" "$program" | wc -l)" -eq "$count" ]
  }
  if ! wait_until_quietly 300 workers_running; then
    ps -eo pid,ppid,stat,user,args --forest >"$work/logs/processes.out"
    fail "$count workers of $program did not start under process $owner; running: $(program_processes "$owner" "$program" | paste -sd ' ')"
  fi
  mapfile -t workers < <(program_processes "$owner" "$program")
  remember "${workers[@]}"
  note "$count FastCGI workers run"
}

# The systemd units of the FastCGI mode. systemd does not run here (nor in
# most containers), so what the units start is started as they would start
# it; the units themselves are checked by systemd-analyze (systemd_test.sh).
unit_dir=$source_dir/deploy/systemd

# The values given to `key` in a unit file, one a line, in their order.
unit_values() {
  sed -n "s/^$2=//p" "$unit_dir/$1"
}

# Starts the program as pembrix-fastcgi.socket and .service would, with
# spawn-fcgi in systemd's place: a listening Unix socket at `socket` (the
# units' path is a system one) with the socket unit's owner and mode, as
# standard input of the service's program (the built one at `program`, not
# the installed one), run as the service's user with the service's
# environment and nothing else. Any further arguments are a command to run
# it under (strace, say). The process started is the workers' supervisor or
# that command; it is recorded as a server.
start_workers_as_units() {
  local name=$1 socket=$2 program=$3
  shift 3
  local spawn_fcgi service=pembrix-fastcgi.service unit=pembrix-fastcgi.socket
  spawn_fcgi=$(require_program spawn-fcgi spawn-fcgi)
  expect_equal "$service: ExecStart" "$(unit_values "$service" ExecStart)" /usr/lib/cgi-bin/pembrix.cgi
  expect_equal "$service: StandardInput" "$(unit_values "$service" StandardInput)" socket
  local environment=() ownership=()
  read -r -a environment <<<"$(unit_values "$service" Environment | tr '\n' ' ')"
  if [ -n "$web_user" ]; then
    local user group
    user=$(unit_values "$service" User)
    group=$(unit_values "$service" Group)
    expect_equal "$service: User (the web user of this test)" "$user" "$web_user"
    ownership=(-U "$(unit_values "$unit" SocketUser)" -G "$(unit_values "$unit" SocketGroup)" -u "$user" -g "$group")
  fi
  start_background "$name" "$@" env -i "${environment[@]}" "$spawn_fcgi" -n -s "$socket" \
    -M "$(unit_values "$unit" SocketMode)" "${ownership[@]}" -- "$program"
}
