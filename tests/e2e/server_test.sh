#!/usr/bin/env bash
# One web server, started on a free loopback port with a configuration that
# includes the shipped one from deploy/, serving the demo's site: every way a
# badge is asked for must count the right page once and answer with exactly
# the badge that the program writes itself, marked as not to be cached; every
# request that the badge has no use for (another method, a body) is refused by
# the server without the program being asked. In both modes: as a CGI, one
# process per request, and through the program's FastCGI workers, started as
# a site would start them (lighttpd itself, the systemd units for Apache,
# deploy/spawn-fcgi for nginx), which must also count every hit of a burst of
# concurrent requests, see an edit of the settings at once, and stop when
# told.
#
#   server_test.sh lighttpd|apache|nginx [cgi|fastcgi]
. "$(dirname "$0")/lib.sh"

server=${1:?usage: server_test.sh lighttpd|apache|nginx [cgi|fastcgi]}
mode=${2:-cgi}
test_name="$test_name $server $mode"
case "$server/$mode" in
  lighttpd/cgi) slot=1 ;;
  apache/cgi) slot=2 ;;
  nginx/cgi) slot=3 ;;
  lighttpd/fastcgi) slot=5 ;;
  apache/fastcgi) slot=6 ;;
  nginx/fastcgi) slot=7 ;;
  *) fail "unknown server or mode '$server $mode'" ;;
esac
port=$(free_port "$slot")

# The demo's site: cgi-bin/ with the program and its settings, data/ with the
# page settings files, htdocs/ with the page, run/ for the workers' sockets,
# and the demo's lighttpd configuration for the port, in the mode asked for.
site=$work/site
PEMBRIX_CGI=$cgi PEMBRIX_DEMO_DIR=$site PORT=$port PEMBRIX_MODE=$mode "$source_dir/scripts/demo.sh" --prepare
give_to_web_user "$site/data" "$site/run"
program=$site/cgi-bin/pembrix.cgi
log=$work/logs/$server.log

# In the FastCGI mode: the process that runs the workers, how many it must
# run, and the socket of those that the web server does not start itself.
workers_owner=
workers_expected=
workers_socket=$work/run/fastcgi.sock

# The demo's own configuration, which includes the shipped one (and in the
# FastCGI mode pembrix-fastcgi.conf after it, whose workers lighttpd starts),
# with the web user added; its log lies in the site. lighttpd refuses every
# GET that has a body (400) unless told otherwise, which would hide the
# badge's own body limit, so GET bodies are let through as some sites do.
start_lighttpd() {
  local lighttpd
  lighttpd=$(require_program lighttpd lighttpd)
  : >"$site/lighttpd.log"
  give_to_web_user "$site/lighttpd.log"
  ln -sf "$site/lighttpd.log" "$log"
  {
    echo "include \"$site/lighttpd.conf\""
    echo 'server.http-parseopts = ( "method-get-body" => "enable" )'
    [ -z "$web_user" ] || printf 'server.username = "%s"\nserver.groupname = "%s"\n' "$web_user" "$web_user"
  } >"$work/lighttpd.conf"
  start_server "$port" "$server" "$lighttpd" -D -f "$work/lighttpd.conf"
  if [ "$mode" = fastcgi ]; then
    workers_owner=${server_pids[-1]}
    workers_expected=$(lighttpd_workers)
  fi
}

# The FastCGI workers for Apache, as the systemd units start them; their
# number is the units' PEMBRIX_WORKERS.
start_workers_for_apache() {
  local socket=$workers_socket
  mkdir -p "$work/run"
  start_workers_as_units workers "$socket" "$program"
  workers_owner=${server_pids[-1]}
  workers_expected=$(unit_values pembrix-fastcgi.service Environment | sed -n 's/^PEMBRIX_WORKERS=//p')
  wait_until "the workers did not open $socket" test -S "$socket"
}

# The FastCGI workers for nginx, started by deploy/spawn-fcgi/pembrix-fastcgi,
# which returns once they run and leaves the supervisor's process id in a
# file.
start_workers_for_nginx() {
  local socket=$workers_socket
  mkdir -p "$work/run"
  # The number of workers and the group are the script's own.
  PEMBRIX_PROGRAM=$program PEMBRIX_SOCKET=$socket PEMBRIX_PID_FILE=$work/run/fastcgi.pid \
    PEMBRIX_USER=$web_user PEMBRIX_GROUP='' PEMBRIX_WORKERS='' \
    "$source_dir/deploy/spawn-fcgi/pembrix-fastcgi" >>"$work/logs/workers.out" 2>&1 ||
    fail "deploy/spawn-fcgi/pembrix-fastcgi did not start the workers"
  workers_owner=$(cat "$work/run/fastcgi.pid")
  server_pids+=("$workers_owner")
  remember "$workers_owner"
  # shellcheck disable=SC2016 # the script's line, read as text
  workers_expected=$(sed -n 's/^workers=${PEMBRIX_WORKERS:-\([0-9]*\)}$/\1/p' "$source_dir/deploy/spawn-fcgi/pembrix-fastcgi")
  wait_until "the workers did not open $socket" test -S "$socket"
}

# As a CGI through mod_cgid; in the FastCGI mode through mod_proxy_fcgi to
# the workers, with PEMBRIX_FASTCGI_SOCKET defined.
start_apache() {
  local apache modules=/usr/lib/apache2/modules
  apache=$(require_program apache2 apache2)
  local user_lines=
  [ -z "$web_user" ] || user_lines="User $web_user
Group $web_user"
  local handler_lines="LoadModule cgid_module $modules/mod_cgid.so
ScriptSock \"$work/cgid.sock\""
  if [ "$mode" = fastcgi ]; then
    start_workers_for_apache
    handler_lines="LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so
Define PEMBRIX_FASTCGI_SOCKET $workers_socket"
  fi
  cat >"$work/apache.conf" <<CONF
ServerRoot "$work"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$work/apache.pid"
ErrorLog "$log"
DefaultRuntimeDir "$work"
Mutex file:$work
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule headers_module $modules/mod_headers.so
$handler_lines
# As Debian's security.conf has it; otherwise Apache names TRACE in the Allow
# field of every 405 it sends.
TraceEnable Off
$user_lines
DocumentRoot "$site/htdocs"
Define PEMBRIX_DIR $site/cgi-bin
Include "$source_dir/deploy/apache/pembrix.conf"
CONF
  start_server "$port" "$server" "$apache" -f "$work/apache.conf" -DFOREGROUND
}

# nginx hands the request over a socket to fcgiwrap, or in the FastCGI mode
# to the workers. In the CGI mode a second virtual host runs a probe in place
# of the program, to see the environment it is given (the workers are given
# the same). The body limit is raised above nginx's default of 1 MiB for the
# whole server, as a site that takes uploads would; the badge must keep its
# own.
start_nginx() {
  local nginx socket=$work/run/fcgiwrap.sock probe_server=
  nginx=$(require_program nginx nginx)
  mkdir -p "$work/run" "$work/nginx-temp"
  give_to_web_user "$work/run"
  if [ "$mode" = fastcgi ]; then
    start_workers_for_nginx
    socket=$workers_socket
  else
    local fcgiwrap
    fcgiwrap=$(require_program fcgiwrap fcgiwrap)
    mkdir -p "$work/probe"
    cat >"$work/probe/pembrix.cgi" <<'PROBE'
#!/bin/sh
printf 'Content-type: text/plain\n\n[%s]' "$HTTP_PROXY"
PROBE
    chmod 755 "$work/probe/pembrix.cgi"
    probe_server="server {
        listen 127.0.0.1:$port;
        server_name probe;
        set \$pembrix_dir $work/probe;
        set \$pembrix_fcgiwrap unix:$socket;
        include $source_dir/deploy/nginx/pembrix.conf;
    }"
    start_background fcgiwrap "${as_web_user[@]}" "$fcgiwrap" -s "unix:$socket"
    wait_until "fcgiwrap did not open $socket" test -S "$socket"
  fi
  local user_line=
  [ -z "$web_user" ] || user_line="user $web_user $web_user;"
  cat >"$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_max_body_size 64m;
    client_body_temp_path $work/nginx-temp/body;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    proxy_temp_path $work/nginx-temp/proxy;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $site/htdocs;
        set \$pembrix_dir $site/cgi-bin;
        set \$pembrix_fcgiwrap unix:$socket;
        include $source_dir/deploy/nginx/pembrix.conf;
    }
    $probe_server
}
CONF
  start_server "$port" "$server" "$nginx" -p "$work" -c "$work/nginx.conf" -e "$log"
}

case "$server" in
  lighttpd) start_lighttpd ;;
  apache) start_apache ;;
  nginx) start_nginx ;;
esac

url=http://127.0.0.1:$port/cgi-bin/pembrix.cgi

workers=()
[ "$mode" = cgi ] || wait_for_workers "$workers_owner" "$program" "$workers_expected"

expect_counted "GET of a page" "$site" home "$url?home"
expect_counted "a second GET counts one more" "$site" home "$url?home"
expect_counted "GET of a page with a page settings file" "$site" guestbook "$url?guestbook"

# What the badge has no use for is refused by the server before the program
# runs: a method other than GET or HEAD (405, naming the two), a body over the
# limit (413). Nothing may change in the data directory, no hit logged nor
# file made, and an upload must not reach /tmp, where the program would save
# it. The page ids in the query and in the body have logs already.
body_limit=1024
upload_name=$(basename "$(mktemp -u /tmp/pembrix-e2e-XXXXXXXXXX)")
remove_on_exit+=("/tmp/$upload_name")
printf 'not for the badge\n' >"$work/upload"
{ printf 'guestbook=1'; repeated_text '&=' "$body_limit"; } >"$work/over-limit"
{ printf 'guestbook=&'; repeated_text '=&' $((10 * 1024 * 1024)); } >"$work/huge-form"

# `expected` is the status, or a space-separated list of those that pass.
expect_refused() {
  local what=$1 expected=$2
  shift 2
  local data_before status
  data_before=$(tree_state "$site/data")
  status=$(http "$@") || fail "$what: the request failed"
  [[ " $expected " == *" $status "* ]] || fail "$what: status $status, expected $expected"
  if [ "$status" = 405 ]; then
    expect_equal "$what: methods allowed" "$(allowed_methods)" "GET HEAD"
    expect_equal "$what: Cache-Control" "$(header Cache-Control)" "no-cache, no-store, must-revalidate"
    expect_equal "$what: Expires" "$(header Expires)" "0"
    expect_equal "$what: Location" "$(header Location)" ""
  fi
  if [ "$(tree_state "$site/data")" != "$data_before" ]; then
    diff <(echo "$data_before") <(tree_state "$site/data") >&2 || true
    fail "$what: the data directory changed"
  fi
  if compgen -G "/tmp/$upload_name*" >/dev/null; then
    fail "$what: the upload reached /tmp: $(echo /tmp/"$upload_name"*)"
  fi
  note "$what: refused with $status"
}

expect_refused "POST of a url-encoded form" 405 --data 'guestbook=1&from=e2e' "$url?home"
expect_refused "POST of a multipart form with a file" 405 \
  -F 'guestbook=1' -F "upload=@$work/upload;filename=$upload_name" "$url?home"
for method in PUT PATCH DELETE OPTIONS; do
  expect_refused "$method" 405 -X "$method" --data 'guestbook=1' "$url?home"
done
expect_refused "GET with a body over the limit" 413 \
  -X GET --data-binary "@$work/over-limit" "$url?home"
expect_refused "GET with a chunked body over the limit" 413 \
  -X GET -H 'Transfer-Encoding: chunked' --data-binary "@$work/over-limit" "$url?home"
# Sent whole, as a client that does not wait for 100 Continue would.
expect_refused "POST of a 10 MiB url-encoded form" "405 413" \
  -H 'Expect:' --data-binary "@$work/huge-form" "$url?home"

# HEAD gets the header that a GET would get, without the image, and counts
# nothing: link checkers and monitors are no visitors.
records_before=$(log_records "$site" home)
status=$(http -I "$url?home") || fail "HEAD: the request failed"
expect_badge_answer "HEAD" "$status"
expect_equal "HEAD: hits logged for home" "$(log_records "$site" home)" "$records_before"
note "HEAD gets the badge's header alone and logs nothing"

# A burst of concurrent requests for one page: every answer a whole badge,
# every hit logged exactly once, and in the FastCGI mode the same workers
# still running afterwards; the next badge still counts them all.
burst=200
parallel=16
records_before=$(log_records "$site" burst)
rm -rf "$work/burst"
mkdir -p "$work/burst"
burst_arguments=()
for i in $(seq "$burst"); do
  burst_arguments+=(-o "$work/burst/$i" "$url?burst")
done
curl --no-progress-meter --parallel --parallel-max "$parallel" -w '%{http_code} %{content_type}\n' \
  "${burst_arguments[@]}" >"$work/burst-answers" || fail "burst: curl failed"
expect_equal "burst: answers" "$(sort "$work/burst-answers" | uniq -c | sed 's/^ *//')" "$burst 200 image/gif"
for i in $(seq "$burst"); do
  if [ "$(head -c 6 "$work/burst/$i")" != GIF89a ] || [ "$(tail -c 1 "$work/burst/$i" | od -An -tx1 | tr -d ' ')" != 3b ]; then
    fail "burst: answer $i is not a whole GIF"
  fi
done
expect_equal "burst: hits logged" "$(log_records "$site" burst)" $((records_before + burst))
if [ "$mode" = fastcgi ]; then
  expect_equal "burst: the workers running" "$(program_processes "$workers_owner" "$program" | paste -sd ' ')" "${workers[*]}"
fi
note "a burst of $burst requests, $parallel at a time: $burst badges, $burst hits logged"
expect_counted "GET after the burst" "$site" burst "$url?burst"

# An edit of pembrix.INI shows in the very next badge, without a restart: the
# file rewritten in place, to the same size, moments after the last request
# read it.
settings=$site/cgi-bin/pembrix.INI
grep -qx 'header=Pembrix demo' "$settings" || fail "the demo's header is not the one this test edits"
sed 's/^header=.*/header=Edited badge/' "$settings" >"$work/edited.INI"
cat "$work/edited.INI" >"$settings"
expect_counted "GET after an edit of pembrix.INI" "$site" home "$url?home"

# Page ids that would leave the data directory, or name nothing: the error
# badge, and no file touched.
for query in '..%2F..%2Fetc%2Fpasswd' 'a:b' '=nameless'; do
  files_before=$(ls -l --time-style=+%s.%N "$site/data")
  status=$(http "$url?$query") || fail "invalid page id '$query': the request failed"
  expect_badge_answer "invalid page id '$query'" "$status"
  direct_badge "$site" "$query" "" 0 "$work/direct.gif" "$error_header"
  cmp -s "$work/body" "$work/direct.gif" ||
    fail "invalid page id '$query': not the error badge that the program writes when run directly"
  expect_equal "invalid page id '$query': data directory" "$(ls -l --time-style=+%s.%N "$site/data")" "$files_before"
  note "invalid page id '$query' gives the error badge"
done

if [ "$server/$mode" = nginx/cgi ]; then
  body=$(curl -sS -H 'Host: probe' -H 'Proxy: http://attacker.invalid:3128' "$url?x")
  expect_equal "HTTP_PROXY given to the program" "$body" "[]"
  note "a Proxy request header does not reach the program as HTTP_PROXY"
fi

# SIGTERM to whatever runs the workers (lighttpd, or their supervisor) stops
# it and every worker; none is left behind.
if [ "$mode" = fastcgi ]; then
  kill -TERM "$workers_owner"
  all_gone 100 "$workers_owner" "${workers[@]}" || fail "workers still run 10 s after SIGTERM to $workers_owner"
  note "SIGTERM stops the workers"
fi

echo "$server ($mode): all end-to-end checks passed"
