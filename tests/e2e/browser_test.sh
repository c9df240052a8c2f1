#!/usr/bin/env bash
# The demo as a visitor sees it: scripts/demo.sh serves the demo page on a free
# loopback port, and headless Chromium opens it twice with one profile, as a
# visitor who comes back with the browser's cache. Each time every badge must
# have loaded as a 160x40 image and every page's hit log must have grown by
# one record. Ctrl-C (SIGINT) must then stop the server cleanly, and in the
# FastCGI mode the workers that it started with it.
#
#   browser_test.sh [cgi|fastcgi]
. "$(dirname "$0")/lib.sh"

mode=${1:-cgi}
test_name="$test_name $mode"
case "$mode" in
  cgi) slot=4 ;;
  fastcgi) slot=8 ;;
  *) fail "unknown mode '$mode'" ;;
esac
chromium=$(require_program chromium chromium)
require_program lighttpd lighttpd >/dev/null

demo=$work/demo
port=$(free_port "$slot")
PEMBRIX_CGI=$cgi PEMBRIX_DEMO_DIR=$demo PORT=$port PEMBRIX_MODE=$mode \
  start_server "$port" demo "$source_dir/scripts/demo.sh"
demo_pid=${server_pids[-1]}
cp "$(dirname "$0")/badge_probe.html" "$demo/htdocs/"
grep -q "http://127.0.0.1:$port/" "$work/logs/demo.out" || fail "demo.sh did not print the page's address"
workers=()
if [ "$mode" = fastcgi ]; then
  # demo.sh has become lighttpd, which starts the workers.
  wait_for_workers "$demo_pid" "$demo/cgi-bin/pembrix.cgi" "$(lighttpd_workers)"
fi

mapfile -t pages < <(grep -o '<img src="/cgi-bin/pembrix\.cgi?[^"]*' "$demo/htdocs/index.html" | cut -d'?' -f2)
[ ${#pages[@]} -ge 3 ] || fail "the demo page shows ${#pages[@]} badges, expected several"
expected_images=$(
  for page in "${pages[@]}"; do echo "image /cgi-bin/pembrix.cgi?$page true 160x40"; done
  echo "images ${#pages[@]}"
)

profile=$work/chromium-profile
visit() {
  "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --dump-dom "http://127.0.0.1:$port/badge_probe.html" \
    2>>"$work/logs/chromium.err" |
    sed -n '/<pre id="images">/,/<\/pre>/p' | sed -e 's/<[^>]*>//g' -e '/^$/d'
}

for visit_number in 1 2; do
  declare -A before=()
  for page in "${pages[@]}"; do before[$page]=$(log_records "$demo" "$page"); done
  seen=$(visit) || true
  expect_equal "visit $visit_number: images on the demo page" "$seen" "$expected_images"
  for page in "${pages[@]}"; do
    expect_equal "visit $visit_number: hits logged for $page" "$(log_records "$demo" "$page")" $((before[$page] + 1))
  done
  note "visit $visit_number: ${#pages[@]} badges loaded at 160x40, each counted once"
done

if [ "$mode" = fastcgi ]; then
  expect_equal "the workers after the visits" "$(program_processes "$demo_pid" "$demo/cgi-bin/pembrix.cgi" | paste -sd ' ')" "${workers[*]}"
fi

kill -INT "$demo_pid"
status=0
wait "$demo_pid" || status=$?
expect_equal "demo server's exit status after Ctrl-C" "$status" 0
[ "${#workers[@]}" -eq 0 ] || all_gone 50 "${workers[@]}" || fail "FastCGI workers still run after Ctrl-C"
note "Ctrl-C stops the demo server cleanly"
echo "browser ($mode): all end-to-end checks passed"
