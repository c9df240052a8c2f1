#!/usr/bin/env bash
# One web server, started on a free loopback port with a configuration that
# includes the shipped one from deploy/, serving the demo's site: every way a
# badge is asked for must count the right page once and answer with exactly
# the badge that the program writes itself, marked as not to be cached; every
# request that the badge has no use for (another method, a body) is refused by
# the server without the program being run.
#
#   server_test.sh lighttpd|apache|nginx
. "$(dirname "$0")/lib.sh"

server=${1:?usage: server_test.sh lighttpd|apache|nginx}
test_name="$test_name $server"
case "$server" in
  lighttpd) slot=1 ;;
  apache) slot=2 ;;
  nginx) slot=3 ;;
  *) fail "unknown server '$server'" ;;
esac
port=$(free_port "$slot")

# The demo's site: cgi-bin/ with the program and its settings, data/ with the
# page settings files, htdocs/ with the page, and the demo's lighttpd
# configuration for the port.
site=$work/site
PEMBRIX_CGI=$cgi PEMBRIX_DEMO_DIR=$site PORT=$port "$source_dir/scripts/demo.sh" --prepare
give_to_web_user "$site/data"
log=$work/logs/$server.log

# The demo's own configuration, which includes the shipped one, with the web
# user added; its log lies in the site. lighttpd refuses every GET that has a
# body (400) unless told otherwise, which would hide the badge's own body
# limit, so GET bodies are let through as some sites do.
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
}

start_apache() {
  local apache modules=/usr/lib/apache2/modules
  apache=$(require_program apache2 apache2)
  local user_lines=
  [ -z "$web_user" ] || user_lines="User $web_user
Group $web_user"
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
LoadModule cgid_module $modules/mod_cgid.so
LoadModule headers_module $modules/mod_headers.so
ScriptSock "$work/cgid.sock"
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

# nginx hands the request to fcgiwrap over a socket. A second virtual host
# runs a probe in place of the program, to see the environment it is given.
# The body limit is raised above nginx's default of 1 MiB for the whole
# server, as a site that takes uploads would; the badge must keep its own.
start_nginx() {
  local nginx fcgiwrap socket=$work/run/fcgiwrap.sock
  nginx=$(require_program nginx nginx)
  fcgiwrap=$(require_program fcgiwrap fcgiwrap)
  mkdir -p "$work/run" "$work/nginx-temp" "$work/probe"
  give_to_web_user "$work/run"
  cat >"$work/probe/pembrix.cgi" <<'PROBE'
#!/bin/sh
printf 'Content-type: text/plain\n\n[%s]' "$HTTP_PROXY"
PROBE
  chmod 755 "$work/probe/pembrix.cgi"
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
    server {
        listen 127.0.0.1:$port;
        server_name probe;
        set \$pembrix_dir $work/probe;
        set \$pembrix_fcgiwrap unix:$socket;
        include $source_dir/deploy/nginx/pembrix.conf;
    }
}
CONF
  start_background fcgiwrap "${as_web_user[@]}" "$fcgiwrap" -s "unix:$socket"
  wait_until "fcgiwrap did not open $socket" test -S "$socket"
  start_server "$port" "$server" "$nginx" -p "$work" -c "$work/nginx.conf" -e "$log"
}

case "$server" in
  lighttpd) start_lighttpd ;;
  apache) start_apache ;;
  nginx) start_nginx ;;
esac

url=http://127.0.0.1:$port/cgi-bin/pembrix.cgi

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

# HEAD is let through to the program, whatever the program makes of it.
status=$(http -I "$url?home") || fail "HEAD: the request failed"
[ "$status" != 405 ] || fail "HEAD: refused with 405"
note "HEAD is let through (status $status)"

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

if [ "$server" = nginx ]; then
  body=$(curl -sS -H 'Host: probe' -H 'Proxy: http://attacker.invalid:3128' "$url?x")
  expect_equal "HTTP_PROXY given to the program" "$body" "[]"
  note "a Proxy request header does not reach the program as HTTP_PROXY"
fi

echo "$server: all end-to-end checks passed"
