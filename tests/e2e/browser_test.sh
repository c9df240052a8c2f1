#!/usr/bin/env bash
# The demo as a visitor sees it: scripts/demo.sh serves the demo page on a free
# loopback port, and headless Chromium opens it twice with one profile, as a
# visitor who comes back with the browser's cache. Each time every badge must
# have loaded as a 160x40 image and every page's hit log must have grown by
# one record. Ctrl-C (SIGINT) must then stop the server cleanly.
. "$(dirname "$0")/lib.sh"

chromium=$(require_program chromium chromium)
require_program lighttpd lighttpd >/dev/null

demo=$work/demo
port=$(free_port 4)
PEMBRIX_CGI=$cgi PEMBRIX_DEMO_DIR=$demo PORT=$port \
  start_server "$port" demo "$source_dir/scripts/demo.sh"
demo_pid=${server_pids[-1]}
cp "$(dirname "$0")/badge_probe.html" "$demo/htdocs/"
grep -q "http://127.0.0.1:$port/" "$work/logs/demo.out" || fail "demo.sh did not print the page's address"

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

kill -INT "$demo_pid"
status=0
wait "$demo_pid" || status=$?
expect_equal "demo server's exit status after Ctrl-C" "$status" 0
note "Ctrl-C stops the demo server cleanly"
echo "browser: all end-to-end checks passed"
