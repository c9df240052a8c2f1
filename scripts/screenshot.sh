#!/usr/bin/env bash
# Regenerates docs/demo.png, the picture of the demo page in the README:
# the demo served from a fresh folder under the build folder, a few visits so
# that the counts differ, and a screenshot by headless Chromium.
#
# Environment: PORT (8093), PEMBRIX_BUILD_DIR (build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh build demo e2e
build=${PEMBRIX_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target pembrix -j "$(nproc 2>/dev/null || echo 2)"

port=${PORT:-8093}
demo=$build/screenshot-demo
rm -rf "$demo"
PEMBRIX_CGI=$build/counter/pembrix.cgi PEMBRIX_DEMO_DIR=$demo PORT=$port scripts/demo.sh >"$demo.log" 2>&1 &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; rm -rf "$demo" "$demo.log"' EXIT

url=http://127.0.0.1:$port
for _ in $(seq 100); do
  curl -s -o /dev/null "$url/" && break
  kill -0 "$server" 2>/dev/null || { cat "$demo.log" >&2; exit 1; }
  sleep 0.1
done

for visits in home:11 guestbook:6 photos:3 downloads:1; do
  for _ in $(seq "${visits#*:}"); do
    curl -s -o /dev/null "$url/cgi-bin/pembrix.cgi?${visits%:*}"
  done
done

mkdir -p docs
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$demo/chromium-profile" --hide-scrollbars --window-size=1100,690 \
  --screenshot="$root/docs/demo.png" "$url/" 2>/dev/null
echo "wrote docs/demo.png"
