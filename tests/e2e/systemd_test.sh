#!/usr/bin/env bash
# The systemd units of the FastCGI mode (deploy/systemd). systemd does not run
# here, so systemd-analyze checks the unit files as systemd would load them
# and rates their hardening; then the program is started as the units start
# it, under strace, and what it does while it answers requests, loses a
# worker and stops is held against the limits that the units set: only the
# system calls that SystemCallFilter= allows, sockets only of the families
# of RestrictAddressFamilies=, and files changed only in ReadWritePaths= (the
# data directory) and in the private /tmp.
. "$(dirname "$0")/lib.sh"

analyze=$(require_program systemd-analyze systemd)
strace=$(require_program strace strace)
cgi_fcgi=$(require_program cgi-fcgi libfcgi-bin)
service=pembrix-fastcgi.service
unit=pembrix-fastcgi.socket

# The units name the paths of an install with the prefix /usr, and the same
# socket as deploy/spawn-fcgi/pembrix-fastcgi.
expect_equal "$unit: ListenStream" "$(unit_values "$unit" ListenStream)" /run/pembrix/fastcgi.sock
# shellcheck disable=SC2016 # the script's line, read as text
grep -q '^socket=${PEMBRIX_SOCKET:-/run/pembrix/fastcgi.sock}$' "$source_dir/deploy/spawn-fcgi/pembrix-fastcgi" ||
  fail "deploy/spawn-fcgi/pembrix-fastcgi does not use the units' socket"
data_dir=$(sed -n 's/^datpath=//p' "$source_dir/deploy/pembrix.INI")
expect_equal "$service: ReadWritePaths (the data directory of deploy/pembrix.INI)" \
  "$(unit_values "$service" ReadWritePaths)/" "$data_dir"

# systemd-analyze verify loads the units as systemd would and checks that the
# program exists, so it reads copies that name the built program; any
# message, a warning about an unknown key too, fails.
mkdir -p "$work/units"
cp "$unit_dir/$unit" "$work/units/"
sed "s|^ExecStart=.*|ExecStart=$cgi|" "$unit_dir/$service" >"$work/units/$service"
"$analyze" verify "$work/units/$unit" "$work/units/$service" >"$work/logs/verify.out" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/logs/verify.out")"
[ ! -s "$work/logs/verify.out" ] || fail "systemd-analyze verify: $(cat "$work/logs/verify.out")"
note "systemd-analyze verify finds nothing to say about the units"

# Exposure on systemd's scale of 0 (locked down) to 10 (unprotected); the
# units give 0.7 with systemd 252, and losing any of the system call filter,
# the empty capability set, the private network or the address families
# raises it over 1.
"$analyze" security --offline=yes --threshold=10 "$work/units/$service" >"$work/logs/security.out" 2>&1 ||
  fail "systemd-analyze security: the service's exposure is over 1.0: $(tail -n 1 "$work/logs/security.out")"
note "systemd-analyze security: $(sed -n 's/.*\(Overall exposure level\)[^:]*: \([0-9.]*\).*/\1 \2/p' "$work/logs/security.out")"

# The demo's site, and the program started as the units start it, under
# strace.
site=$work/site
PEMBRIX_CGI=$cgi PEMBRIX_DEMO_DIR=$site "$source_dir/scripts/demo.sh" --prepare
# A page with a long log (1 MiB of hits of a minute ago), which a worker
# reads whole once and keeps a tally of.
hex=$(printf '%08x' $(($(date +%s) - 60)))
printf %b "\\x${hex:6:2}\\x${hex:4:2}\\x${hex:2:2}\\x${hex:0:2}" >"$site/data/long"
for _ in $(seq 18); do
  cat "$site/data/long" "$site/data/long" >"$work/long"
  mv "$work/long" "$site/data/long"
done
give_to_web_user "$site/data"
program=$site/cgi-bin/pembrix.cgi
socket=$work/run/fastcgi.sock
mkdir -p "$work/run"
start_workers_as_units workers "$socket" "$program" "$strace" -f -qq -y -o "$work/trace"
tracer=${server_pids[-1]}
supervisor_started() {
  supervisor=$(ps -o pid= --ppid "$tracer" | tr -d ' ')
  [ -n "$supervisor" ]
}
wait_until "strace started nothing" supervisor_started
remember "$supervisor"
worker_count=$(unit_values "$service" Environment | sed -n 's/^PEMBRIX_WORKERS=//p')
wait_for_workers "$supervisor" "$program" "$worker_count"

# One request through the socket, with the CGI variables given and the file
# `body` as the body; the answer goes to $work/answer. cgi-fcgi ends with the
# request's status, the exit status of the CGI program for the same request.
request() {
  local method=$1 query=$2 body=$3
  shift 3
  answer_status=0
  env -i REQUEST_METHOD="$method" QUERY_STRING="$query" "$@" \
    "$cgi_fcgi" -bind -connect "$socket" <"$body" >"$work/answer" || answer_status=$?
}

# The answer has the status `status`, begins with `header`, and holds no more
# than that when `whole`.
expect_answer() {
  local what=$1 status=$2 header=$3 whole=${4:-}
  expect_equal "$what: status" "$answer_status" "$status"
  cmp -s <(head -c "${#header}" "$work/answer") <(printf '%s' "$header") ||
    fail "$what: the answer does not begin with the expected header"
  [ -z "$whole" ] || expect_equal "$what: size of the answer" "$(stat -c %s "$work/answer")" "${#header}"
  note "$what"
}

badge_start=${counter_header}GIF89a
request GET home /dev/null
expect_answer "GET: a counter badge" 0 "$badge_start"
request GET guestbook /dev/null
expect_answer "GET of a page with a page settings file" 0 "$badge_start"
request GET long /dev/null
expect_answer "GET of a page with a long log" 0 "$badge_start"
expect_equal "hits logged for the page with a long log" "$(log_records "$site" long)" $(((1 << 18) + 1))
request GET 'home&view' /dev/null
expect_answer "GET of the counts without a hit" 0 "$badge_start"
request HEAD home /dev/null
expect_answer "HEAD: the header alone" 0 "$counter_header" whole
request GET '..%2F..%2Fetc%2Fpasswd' /dev/null
expect_answer "GET of a page id outside the data directory: the error badge" 1 "${error_header}GIF89a"
printf 'home=1' >"$work/form"
request POST '' "$work/form" CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=6
expect_answer "POST of a url-encoded form" 0 "$badge_start"
# A multipart upload, which no deployed configuration lets through: the
# program stores the file in /tmp, which the service has of its own.
upload_name=$(basename "$(mktemp -u /tmp/pembrix-e2e-XXXXXXXXXX)")
remove_on_exit+=("/tmp/$upload_name")
printf -- '--b\r\nContent-Disposition: form-data; name="home"\r\n\r\n1\r\n--b\r\nContent-Disposition: form-data; name="f"; filename="%s"\r\nContent-Type: text/plain\r\n\r\nuploaded\r\n--b--\r\n' \
  "$upload_name" >"$work/multipart"
request POST '' "$work/multipart" CONTENT_TYPE='multipart/form-data; boundary=b' \
  CONTENT_LENGTH="$(stat -c %s "$work/multipart")"
expect_answer "POST of a multipart form with a file" 0 "$badge_start"
[ -f "/tmp/$upload_name" ] || fail "the upload was not stored in /tmp"
expect_equal "hits logged for home" "$(log_records "$site" home)" 3

settings=$site/cgi-bin/pembrix.INI
sed 's/^header=.*/header=Edited badge/' "$settings" >"$work/edited.INI"
cat "$work/edited.INI" >"$settings"
request GET home /dev/null
expect_answer "GET after an edit of pembrix.INI" 0 "$badge_start"

# A worker that dies is replaced by the supervisor.
kill -KILL "${workers[0]}"
replaced() {
  ! alive "${workers[0]}" && [ "$(program_processes "$supervisor" "$program" | wc -l)" -eq "$worker_count" ]
}
wait_until "the supervisor did not replace a killed worker" replaced
request GET home /dev/null
expect_answer "GET after a worker was killed and replaced" 0 "$badge_start"
expect_equal "hits logged for home" "$(log_records "$site" home)" 5

# SIGTERM, as systemctl stop sends it (KillMode=mixed: to the supervisor).
expect_equal "$service: KillMode" "$(unit_values "$service" KillMode)" mixed
mapfile -t workers < <(program_processes "$supervisor" "$program")
remember "${workers[@]}"
kill -TERM "$supervisor"
status=0
wait "$tracer" || status=$?
expect_equal "the supervisor's exit status after SIGTERM" "$status" 0
all_gone 50 "${workers[@]}" || fail "workers still run after the supervisor ended"
note "SIGTERM ends the supervisor with status 0 and every worker"

# What the program did, from the start of the supervisor to the end of the
# last worker: the lines of the trace after the supervisor's start.
start_line=$(awk -v pid="$supervisor" -v start="execve(\"$program\"," \
  '$1 == pid && index($0, start) { line = NR } END { print line }' "$work/trace")
[ -n "$start_line" ] || fail "the trace does not show the program's start"
tail -n +$((start_line + 1)) "$work/trace" >"$work/program-trace"
sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$work/program-trace" | sort -u >"$work/calls"
[ -s "$work/calls" ] || fail "the trace shows no system call"

# The system calls of a filter item: a group (@name) expanded, groups within
# it too, or a single call.
filter_calls() {
  case "$1" in
    @*)
      "$analyze" syscall-filter "$1" | awk 'NF && $1 !~ /^#/ { print $1 }' | tail -n +2 |
        while read -r item; do filter_calls "$item"; done
      ;;
    *) echo "$1" ;;
  esac
}
: >"$work/allowed"
: >"$work/denied"
while read -r value; do
  if [ "${value#\~}" != "$value" ]; then
    for item in ${value#\~}; do filter_calls "$item" >>"$work/denied"; done
  else
    for item in $value; do filter_calls "$item" >>"$work/allowed"; done
  fi
done < <(unit_values "$service" SystemCallFilter)
outside=$(comm -23 "$work/calls" <(sort -u "$work/allowed"))
[ -z "$outside" ] || fail "system calls outside the service's SystemCallFilter: $(echo "$outside" | paste -sd ' ')"
denied=$(comm -12 "$work/calls" <(sort -u "$work/denied"))
[ -z "$denied" ] || fail "system calls that the service's SystemCallFilter denies: $(echo "$denied" | paste -sd ' ')"
note "$(wc -l <"$work/calls") distinct system calls, all allowed by SystemCallFilter"

families=" $(unit_values "$service" RestrictAddressFamilies) "
while read -r family; do
  [[ $families == *" $family "* ]] || fail "a socket of family $family, which RestrictAddressFamilies denies"
done < <(sed -n 's/^[0-9]\+ \+socket(\([A-Z0-9_]\+\),.*/\1/p' "$work/program-trace" | sort -u)
note "no socket of a family that RestrictAddressFamilies denies"

# Every change to a file, and every open for writing, lies in the data
# directory or in /tmp (PrivateTmp); ProtectSystem=strict makes all else
# read-only. A name is taken relative to the directory whose descriptor comes
# before it (strace -y shows the directory's path), or as it stands.
writable=("$site/data/" /tmp/)
changed=0
while read -r path; do
  changed=$((changed + 1))
  for prefix in "${writable[@]}"; do
    [[ $path != "$prefix"* ]] || continue 2
  done
  fail "a file changed outside ReadWritePaths and /tmp: $path"
done < <(
  grep -E '^[0-9]+ +((open|openat|creat)\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND)|(truncate|unlink|unlinkat|rename|renameat|renameat2|mkdir|mkdirat|rmdir|link|linkat|symlink|symlinkat|chmod|fchmodat|chown|lchown|fchownat|utimensat|mknod|mknodat)\()' \
    "$work/program-trace" | grep -oE '(([0-9]+|AT_FDCWD)<[^>]*>, |\()"[^"]*"' |
    sed -E -e 's|^([0-9]+\|AT_FDCWD)<[^>]*>, "(/.*)"$|\2|' -e 's|^([0-9]+\|AT_FDCWD)<([^>]*)>, "(.*)"$|\2/\3|' \
      -e 's|^\("(.*)"$|\1|'
)
[ "$changed" -gt 0 ] || fail "the trace shows no file written, not even a hit log"
note "$changed file changes, all in the data directory or /tmp"

echo "systemd: all checks passed"
