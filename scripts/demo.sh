#!/usr/bin/env bash
# Serves the demo page with live badges through lighttpd on 127.0.0.1, in the
# foreground, until Ctrl-C.
#
#   scripts/demo.sh             set up what is missing, build, make demo/, serve
#   scripts/demo.sh --fastcgi   the same, the badges answered by FastCGI workers
#   scripts/demo.sh --prepare   only make the demo folder (with either mode)
#
# Environment:
#   PORT               port to listen on (8080)
#   PEMBRIX_MODE       cgi (the default: one process per badge) or fastcgi
#                      (four long-running workers that lighttpd starts), as
#                      --fastcgi
#   PEMBRIX_DEMO_DIR   the demo folder (demo/ in the checkout, ignored by git)
#   PEMBRIX_CGI        an already built pembrix.cgi: no set-up and no build
#   PEMBRIX_BUILD_DIR  the build folder (build/)
#
# The demo folder holds everything that changes: cgi-bin/ with a copy of the
# program and its settings, data/ with the hit logs and the page settings
# files, htdocs/ with the page, run/ with the workers' sockets, and the
# server's configuration. Running the script again refreshes all of it but
# keeps the hit logs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  echo "usage: scripts/demo.sh [--fastcgi] [--prepare]" >&2
  exit 2
}
prepare_only=0
mode=${PEMBRIX_MODE:-cgi}
for argument in "$@"; do
  case "$argument" in
    --prepare) prepare_only=1 ;;
    --fastcgi) mode=fastcgi ;;
    *) usage ;;
  esac
done
case "$mode" in
  cgi | fastcgi) ;;
  *) echo "demo.sh: PEMBRIX_MODE must be cgi or fastcgi, not '$mode'" >&2; exit 2 ;;
esac

port=${PORT:-8080}
demo=${PEMBRIX_DEMO_DIR:-$root/demo}
sources=$root/deploy/demo

cgi=${PEMBRIX_CGI:-}
if [ -z "$cgi" ]; then
  scripts/setup.sh build demo
  build=${PEMBRIX_BUILD_DIR:-build}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target pembrix -j "$(nproc 2>/dev/null || echo 2)"
  cgi=$build/counter/pembrix.cgi
fi

mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
mkdir -p "$demo/cgi-bin" "$demo/data" "$demo/htdocs" "$demo/run"
# lighttpd names the workers' sockets after this one, -0 to -3 appended; a
# Unix socket's path has room for 107 bytes.
socket=$demo/run/pembrix.socket
if [ "$mode" = fastcgi ] && [ $((${#socket} + 2)) -gt 107 ]; then
  echo "demo.sh: $demo is too long a path for the workers' sockets; choose a shorter PEMBRIX_DEMO_DIR" >&2
  exit 1
fi

install -m 755 "$cgi" "$demo/cgi-bin/pembrix.cgi"
# The data directory must not depend on the directory the server starts the
# program in, so the sample's relative path becomes an absolute one.
sed "s|^datpath=.*|datpath=$demo/data/|" "$sources/cgi-bin/pembrix.INI" > "$demo/cgi-bin/pembrix.INI"
cp "$sources"/data/* "$demo/data/"

# The page shows each badge beside the HTML that embeds it (the <img> line
# above the placeholder) and the settings files behind them.
escape_html() {
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' "$@"
}
settings_html=$(
  for file in "$demo/cgi-bin/pembrix.INI" "$demo"/data/*INI; do
    printf '<div><h3>%s</h3><pre>%s</pre></div>\n' "${file#"$demo"/}" "$(escape_html "$file")"
  done
)
escape_html "$sources/htdocs/index.html" | paste -d '\n' "$sources/htdocs/index.html" - |
  SETTINGS="$settings_html" awk '
    # Lines come in pairs: the template line, then the same line escaped.
    NR % 2 == 1 { line = $0; next }
    match($0, /&lt;img [^&]*&gt;/) { image = substr($0, RSTART, RLENGTH) }
    (at = index(line, "@SOURCE@")) { line = substr(line, 1, at - 1) image substr(line, at + 8) }
    line == "@SETTINGS@" { line = ENVIRON["SETTINGS"] }
    { print line }
  ' >"$demo/htdocs/index.html"

cat > "$demo/lighttpd.conf" <<EOF
# Made by scripts/demo.sh; changes are lost on its next run.
var.pembrix_dir = "$demo/cgi-bin"
server.document-root = "$demo/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$demo/lighttpd.log"
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html; charset=utf-8", ".png" => "image/png", ".gif" => "image/gif" )
include "$root/deploy/lighttpd/pembrix.conf"
EOF
if [ "$mode" = fastcgi ]; then
  cat >> "$demo/lighttpd.conf" <<EOF
var.pembrix_fastcgi_socket = "$socket"
include "$root/deploy/lighttpd/pembrix-fastcgi.conf"
EOF
fi

[ "$prepare_only" -eq 1 ] && exit 0

# Servers live in /usr/sbin, which is not on every user's PATH.
lighttpd=$(PATH=$PATH:/usr/sbin command -v lighttpd) || {
  echo "demo.sh: lighttpd is not installed (scripts/setup.sh demo installs it)" >&2
  exit 1
}
"$lighttpd" -tt -f "$demo/lighttpd.conf"
served_by="one process per badge (CGI)"
[ "$mode" = cgi ] || served_by="4 FastCGI workers"
echo "Pembrix demo: http://127.0.0.1:$port/   ($served_by; data in $demo; Ctrl-C stops the server)"
# lighttpd itself takes Ctrl-C (or a TERM) as the signal for a clean stop, and
# stops the workers it started.
exec "$lighttpd" -D -f "$demo/lighttpd.conf"
